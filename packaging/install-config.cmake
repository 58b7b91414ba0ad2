# Writes the installed example configuration, the systemd unit and the change log, with
# the paths of the prefix being installed to (run by `cmake --install` and by cpack).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(conf_dir /etc/tarnel)
  set(log_dir /var/log/tarnel)
  set(run_dir /run/tarnel)
  set(unit_dir /lib/systemd/system)
else()
  set(conf_dir ${CMAKE_INSTALL_PREFIX}/etc/tarnel)
  set(log_dir ${CMAKE_INSTALL_PREFIX}/var/log/tarnel)
  set(run_dir ${CMAKE_INSTALL_PREFIX}/var/run/tarnel)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(plugin_dir ${CMAKE_INSTALL_PREFIX}/lib/tarnel)
set(data_dir ${CMAKE_INSTALL_PREFIX}/${TARNEL_DATADIR}/tarnel)
set(doc_dir ${CMAKE_INSTALL_PREFIX}/${TARNEL_DATADIR}/doc/tarnel)
set(stage $ENV{DESTDIR})

# A file of the source tree's conf/ with its header comment replaced and `pairs` (from;to)
# replaced in order.
function(write_conf name header)
  file(READ ${TARNEL_SOURCE_DIR}/conf/${name} text)
  string(REGEX REPLACE "^(#[^\n]*\n)+" "" text "${text}")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(FIND "${text}" "${from}" at)
    if(at LESS 0)
      message(FATAL_ERROR "conf/${name} has no '${from}' to replace")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  file(WRITE ${stage}${conf_dir}/${name} "${header}${text}")
  message(STATUS "Installing: ${stage}${conf_dir}/${name}")
endfunction()

set(header "# nshost's main configuration, installed as an example: the plug-in in front of three
# back-ends at 127.0.0.1:18001, 18003 and 18005 (workers.properties) and the status console.
# Logs go to ${log_dir}, the pid file and the shared memory to ${run_dir}
# (the systemd unit creates both; create them yourself when you start nshost by hand).
# Check it with: nshost -t -c ${conf_dir}
")
write_conf(magnus.conf "${header}"
  "shlib=\"../build/lib/libtarnel_nsapi.so\"" "shlib=\"${plugin_dir}/libtarnel_nsapi.so\""
  "ErrorLog errors.log" "ErrorLog ${log_dir}/errors.log"
  "AccessLog access.log" "AccessLog ${log_dir}/access.log\nPidFile ${run_dir}/nshost.pid"
  "log_file=\"tarnel.log\"" "log_file=\"${log_dir}/tarnel.log\""
  "shm_file=\"tarnel.shm\"" "shm_file=\"${run_dir}/tarnel.shm\"")
write_conf(obj.conf "# Requests are served by the first directive that takes them.\n"
  "root=\"static\"" "root=\"${data_dir}/static\"")
write_conf(workers.properties "# The example's workers: a balancer over three back-ends and the status console.\n")

# Under a prefix of its own nothing else makes the folders the example writes to; in the
# package the systemd unit makes them (LogsDirectory, RuntimeDirectory).
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(MAKE_DIRECTORY ${stage}${log_dir} ${stage}${run_dir})
endif()

set(TARNEL_BIN_DIR ${CMAKE_INSTALL_PREFIX}/${TARNEL_BINDIR})
set(TARNEL_CONF_DIR ${conf_dir})
set(TARNEL_DOC_DIR ${doc_dir})
configure_file(${TARNEL_SOURCE_DIR}/packaging/nshost.service.in ${stage}${unit_dir}/nshost.service
               @ONLY)
message(STATUS "Installing: ${stage}${unit_dir}/nshost.service")

configure_file(${TARNEL_SOURCE_DIR}/packaging/changelog.in ${stage}${doc_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${stage}${doc_dir}/changelog RESULT_VARIABLE gz)
if(NOT gz EQUAL 0)
  message(FATAL_ERROR "gzip of the change log failed")
endif()
message(STATUS "Installing: ${stage}${doc_dir}/changelog.gz")
