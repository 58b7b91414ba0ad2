// The status console in a real browser: headless Chromium loads the console through nshost
// with the demo configuration, follows a member's S, E, R and T links, the back links and
// the format form, and submits the edit-all-members form for the load factor. A page of our
// own in the same origin clicks through the console in a frame and records every page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/status_stack.h"

namespace {

using namespace e2e;

// The chromium program on PATH, or "".
std::string find_chromium() {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        for (const char *name : {"chromium", "chromium-browser"}) {
            std::string p = d + "/" + name;
            if (!d.empty() && access(p.c_str(), X_OK) == 0)
                return p;
        }
    return "";
}

std::string unbase64(const std::string &in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0)
            continue;
        acc = acc << 6 | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The page that drives the console: it opens the console in a window of its own (the
// console's pages refuse to be framed), clicks as a user would and writes "STEP name url
// document" lines (url and document in base64) into the element "steps", then "DONE" (or
// "FAIL why").
const char *const kDriver = R"JS(<!DOCTYPE html>
<html><head><title>driver</title></head><body>
<pre id="steps"></pre>
<script>
const steps = document.getElementById('steps');
const b64 = s => btoa(unescape(encodeURIComponent(s)));
let w = null;
const doc = () => w.document;
// The console asks before a reset or a stop; the user says yes, and the driver counts.
let confirmed = 0;
// Resolves once the console window shows the next page after `action` has run.
const load = action => new Promise((res, rej) => {
  if (w) doc().stale = true;
  action();
  let waited = 0;
  const poll = () => {
    let d = null;
    try { d = w.document; } catch (e) {}
    if (d && !d.stale && d.readyState === 'complete' && w.location.href !== 'about:blank') {
      w.confirm = () => { confirmed++; return true; };
      res();
    } else if ((waited += 20) > 30000) {
      rej(new Error('no page after ' + (w ? w.location.href : 'opening')));
    } else {
      setTimeout(poll, 20);
    }
  };
  setTimeout(poll, 20);
});
const next = () => load(() => {});
function record(name) {
  const d = doc();
  const text = d.contentType === 'text/html' || d.contentType === 'application/xhtml+xml'
      ? d.documentElement.outerHTML
      : d.contentType === 'text/plain' || d.contentType === 'application/json' ? d.body.innerText
      : new XMLSerializer().serializeToString(d);
  const loc = w.location;
  steps.textContent += 'STEP ' + name + ' ' + b64(loc.pathname + loc.search) + ' ' + b64(text) + '\n';
}
// A link, or a button of a small form (the actions POST), by its text and a part of its
// target ("&sw=node2").
function link(text, part) {
  const target = el => el.tagName === 'A' ? el.getAttribute('href')
      : '?' + new URLSearchParams(new FormData(el.form)).toString();
  const a = [...doc().querySelectorAll('a, button')].find(
      el => el.textContent === text && (!part || target(el).includes(part)));
  if (!a) throw new Error('no link "' + text + '" with "' + part + '" on ' + w.location.href);
  return a;
}
function form_with(selector) {
  const fm = [...doc().forms].find(fm => fm.querySelector(selector));
  if (!fm) throw new Error('no form with ' + selector + ' on ' + w.location.href);
  return fm;
}
const click = el => load(() => el.click());
const open = url => load(() => { if (w) w.location.href = url; else w = window.open(url, 'console'); });
async function main() {
  await open('/status');
  record('list');
  await click(link('S', '&sw=node2'));
  record('show');
  await click(link('E', '&sw=node2'));
  record('edit');
  await click(link('Back to worker view'));
  record('back-to-view');
  await click(link('Back to worker list'));
  record('back-to-list');
  await click(link('R', '&sw=node2'));
  record('reset');
  await next();
  record('after-reset');
  await click(link('T', '&sw=node3'));
  record('recover');
  await next();
  record('after-recover');
  for (const mime of ['xml', 'prop', 'txt', 'json']) {
    await open('/status');
    const fm = form_with('select[name=mime]');
    fm.querySelector('select[name=mime]').value = mime;
    await click(fm.querySelector('input[type=submit]'));
    record('format-' + mime);
  }
  await open('/status');
  let fm = form_with('select[name=att]');
  fm.querySelector('select[name=att]').value = 'vwf';
  await click(fm.querySelector('input[type=submit]'));
  record('edit-all');
  fm = form_with('input[name=val0]');
  ['3', '2', '1'].forEach((v, i) => { fm.querySelector('input[name=val' + i + ']').value = v; });
  await click(fm.querySelector('input[type=submit]'));
  record('update-all');
  await next();
  record('after-update-all');
  // Another site's page cannot frame the console: this page is the console's own origin,
  // and even it is refused.
  const f = document.createElement('iframe');
  document.body.appendChild(f);
  await new Promise(res => { f.onload = () => res(); f.src = '/status'; });
  let framed = 'yes';
  try { framed = f.contentDocument && f.contentDocument.body && f.contentDocument.body.textContent.includes('QV Status Manager') ? 'yes' : 'no'; }
  catch (e) { framed = 'no'; }
  steps.textContent += 'FRAMED ' + framed + '\n';
}
main().then(() => { steps.textContent += 'CONFIRMED ' + confirmed + '\nDONE\n'; },
            e => { steps.textContent += 'FAIL ' + e.message + '\n'; });
</script></body></html>
)JS";

// The page that measures the console at 1,280 and 800 pixels: each page fetched and shown in
// a frame that wide (and tall enough for no scroll bar; the console refuses to be framed by
// URL, so the frame gets the page's text), then "PAGE name scroll-width width overflowing
// err-rows" lines (the overflowing elements outside a scrolling box, and the rows of members
// in error, in base64), then "DONE".
const char *const kMeasure = R"JS(<!DOCTYPE html>
<html><head><title>measure</title></head><body style="margin:0">
<iframe id="f" width="1280" height="4000" style="border:0"></iframe>
<pre id="out"></pre>
<script>
const f = document.getElementById('f');
const out = document.getElementById('out');
const b64 = s => btoa(unescape(encodeURIComponent(s)));
// /status has the shipped style sheet, /plain the console's built-in style.
const pages = [];
for (const width of [1280, 800])
  for (const base of ['/status', '/plain'])
    for (const [name, q] of [['list', ''], ['show', '?cmd=show&w=balancer&sw=node3'],
                             ['edit', '?cmd=edit&w=balancer&sw=node1'],
                             ['edit-lb', '?cmd=edit&w=balancer']])
      if (width === 1280 || name === 'list' || name === 'show')
        pages.push([base.substr(1) + '-' + name + '-' + width, base + q, width]);
async function main() {
  for (const [name, url, width] of pages) {
    const html = await (await fetch(url)).text();
    f.width = width;
    await new Promise(res => { f.onload = () => res(); f.srcdoc = html; });
    const d = f.contentDocument;
    const shown = d.documentElement.clientWidth;
    const over = [...d.body.querySelectorAll('*')]
        .filter(e => !e.parentElement.closest('.scroll'))
        .filter(e => e.getBoundingClientRect().right > shown + 0.5)
        .map(e => e.tagName + ' ' + (e.className || '') + ' ' + e.textContent.slice(0, 30));
    const err = [...d.querySelectorAll('tr.member.st-err')].map(r => r.cells[1].textContent);
    // "-" before each text: an empty one still makes a field.
    out.textContent += 'PAGE ' + name + ' ' + d.documentElement.scrollWidth + ' ' + shown +
        ' -' + b64(over.join('|')) + ' -' + b64(err.join(',')) + '\n';
  }
}
main().then(() => { out.textContent += 'DONE\n'; },
            e => { out.textContent += 'FAIL ' + e.message + '\n'; });
</script></body></html>
)JS";

class StatusBrowser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        chromium_ = new std::string(find_chromium());
        if (chromium_->empty())
            return;
        stack_ = new StatusStack;
        mkdir((stack_->dir / "www").c_str(), 0755);
        write_file(stack_->dir / "www/drive.html", kDriver);
        write_file(stack_->dir / "www/measure.html", kMeasure);
        // The browser's icon request must not count as a request to a member.
        write_file(stack_->dir / "www/favicon.ico", "");
        const std::string www = stack_->dir / "www";
        // "plain": a console without the css key, in its built-in style. A member put in
        // error stays in error however long the browser takes (by default maintenance
        // marks it for recovery after 60 s, which a loaded machine's browser runs exceed).
        if (!stack_->start(
                1, "worker.plain.type=status\nworker.balancer.recover_time=3600\n", ",plain",
                "Service fn=\"send-file\" path=\"/drive/*\" prefix=\"/drive\" root=\"" + www +
                    "\"\nService fn=\"send-file\" path=\"/favicon.ico\" root=\"" + www +
                    "\"\nService fn=\"qv_service\" path=\"/plain*\" worker=\"plain\"\n")) {
            delete stack_;
            stack_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
        delete chromium_;
        chromium_ = nullptr;
    }
    void SetUp() override {
        if (chromium_->empty())
            GTEST_SKIP() << "chromium is not installed (Debian package chromium; .ci/run "
                            "installs it): the browser tests of the status console are skipped";
        ASSERT_NE(stack_, nullptr) << "the stack did not start";
    }

    // Runs headless chromium with `args` and `url`; its standard output (and its standard
    // error in `err`).
    static std::string chromium(const std::vector<std::string> &args, const std::string &url,
                                std::string *err = nullptr) {
        TempDir profile;
        std::vector<std::string> argv = {*chromium_,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile.path()};
        // The sandbox needs user name spaces that root is not given here.
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(url);
        Child c;
        EXPECT_TRUE(c.spawn(argv, profile / "out", profile / "err", {"HOME=" + profile.path()}));
        EXPECT_TRUE(c.wait_exit(90000)) << "chromium did not end: " << c.err();
        if (err)
            *err = c.err();
        return c.out();
    }

    // A screenshot of `url` in `png`, taken under a name of this process's own and then renamed,
    // so that runs side by side in one build do not remove each other's files.
    static void screenshot(std::vector<std::string> args, const std::string &url,
                           const std::string &png) {
        const std::string mine = png + "." + std::to_string(getpid()) + ".png";
        unlink(mine.c_str());
        args.push_back("--screenshot=" + mine);
        std::string err;
        chromium(args, url, &err);
        ASSERT_EQ(read_file(mine).rfind("\x89PNG", 0), 0u)
            << "chromium wrote no screenshot at " << mine << "; it said:\n"
            << err;
        ASSERT_EQ(rename(mine.c_str(), png.c_str()), 0) << png << ": " << std::strerror(errno);
    }

    // What the driver page recorded: each step's address and document by the step's name,
    // how many confirmations it answered and whether it finished.
    struct DriverRun {
        std::map<std::string, std::pair<std::string, std::string>> pages;
        int confirmed = 0;
        bool done = false;
        std::string framed;
        std::string dom;
    };
    static DriverRun drive() {
        DriverRun run;
        run.dom =
            chromium({"--virtual-time-budget=60000", "--dump-dom", "--disable-popup-blocking"},
                     stack_->ns->url("/drive/drive.html"));
        // Only the lines the driver wrote, not its script.
        const std::string tag = "<pre id=\"steps\">";
        size_t from = run.dom.find(tag), to = run.dom.find("</pre>", from);
        if (to == std::string::npos)
            return run;
        from += tag.size();
        std::istringstream in(run.dom.substr(from, to - from));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("FAIL ", 0) == 0)
                ADD_FAILURE() << "the driver page stopped: " << line;
            if (line == "DONE")
                run.done = true;
            if (line.rfind("CONFIRMED ", 0) == 0)
                run.confirmed = std::stoi(line.substr(10));
            if (line.rfind("FRAMED ", 0) == 0)
                run.framed = line.substr(7);
            if (line.rfind("STEP ", 0) != 0)
                continue;
            std::istringstream f(line.substr(5));
            std::string name, url, doc;
            f >> name >> url >> doc;
            run.pages[name] = {unbase64(url), unbase64(doc)};
        }
        return run;
    }

    // node3 to a port that refuses, and requests until it is in error, then a few more.
    static void put_node3_in_error(const RefusedPort &refused) {
        ASSERT_EQ(stack_
                      ->get("/status?cmd=update&w=balancer&sw=node3&vaprt=" +
                            std::to_string(refused.port()))
                      .status,
                  200);
        ASSERT_TRUE(eventually(
            [&] {
                EXPECT_EQ(stack_->get("/").status, 200);
                return stack_->member("node3", "state") == "ERR";
            },
            20000));
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(stack_->get("/").status, 200);
    }

    static std::string *chromium_;
    static StatusStack *stack_;
};

std::string *StatusBrowser::chromium_ = nullptr;
StatusStack *StatusBrowser::stack_ = nullptr;

TEST_F(StatusBrowser, ListPageScreenshot) {
    const std::string dir = kBinDir + "/../test-artifacts";
    mkdir(dir.c_str(), 0755);
    const std::string png = dir + "/status-list.png";
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(stack_->get("/").status, 200);
    ASSERT_NO_FATAL_FAILURE(screenshot({"--window-size=1400,1100", "--hide-scrollbars"},
                                       stack_->ns->url("/status"), png));
    EXPECT_GT(read_file(png).size(), 20000u) << "the screenshot is nearly empty";
}

TEST_F(StatusBrowser, ClickThroughTheConsole) {
    // node3 in error, so that it offers the T link.
    RefusedPort refused;
    ASSERT_NO_FATAL_FAILURE(put_node3_in_error(refused));
    ASSERT_NE(stack_->member("node2", "elected"), "0");

    DriverRun run = drive();
    ASSERT_TRUE(run.done) << "the driver page did not finish:\n" << run.dom;
    auto &pages = run.pages;
    const int confirmed = run.confirmed;
    auto url = [&](const std::string &n) { return pages[n].first; };
    auto page = [&](const std::string &n) { return pages[n].second; };

    EXPECT_EQ(url("list"), "/status");
    EXPECT_NE(page("list").find("Worker Status for balancer"), std::string::npos);

    // S: only node2, with S as plain text and the way back to all members.
    EXPECT_EQ(url("show"), "/status?cmd=show&w=balancer&sw=node2");
    EXPECT_NE(page("show").find("<td>[S|"), std::string::npos) << page("show");
    EXPECT_NE(page("show").find("Show All Members"), std::string::npos);
    EXPECT_EQ(page("show").find("<td>node1</td>"), std::string::npos);

    // E from the view: the member form, and back to the same view.
    EXPECT_EQ(url("edit"), "/status?cmd=edit&from=show&w=balancer&sw=node2&psw=node2");
    EXPECT_NE(page("edit").find("Edit worker settings for node2"), std::string::npos)
        << page("edit");
    EXPECT_NE(page("edit").find("value=\"Update Worker\""), std::string::npos);
    EXPECT_EQ(url("back-to-view"), "/status?cmd=show&w=balancer&sw=node2");
    EXPECT_EQ(url("back-to-list"), "/status?cmd=list");

    // R: the redirect page, then the list again, with node2's counters reset.
    EXPECT_NE(page("reset").find("Result: OK - You will be redirected in 3 seconds."),
              std::string::npos)
        << url("reset") << page("reset");
    EXPECT_GE(confirmed, 1) << "the reset link did not ask first";
    // The page the action started from, with the worker it named.
    EXPECT_EQ(url("after-reset"), "/status?cmd=list&w=balancer");
    EXPECT_EQ(stack_->member("node2", "elected"), "0");

    // T: node3 is marked for recovery. Actions are POSTed: no address holds the token.
    EXPECT_EQ(url("recover"), "/status");
    EXPECT_EQ(url("reset"), "/status");
    for (const auto &[name, pg] : pages)
        EXPECT_EQ(pg.first.find("tok="), std::string::npos) << name << ": " << pg.first;
    EXPECT_NE(page("recover").find("Result: OK"), std::string::npos) << page("recover");
    EXPECT_NE(
        page("after-recover")
            .find("<td>node3</td><td class=\"act-act\">ACT</td><td class=\"st-rec\">ERR/REC</td>"),
        std::string::npos)
        << page("after-recover");

    // The format form.
    EXPECT_EQ(url("format-xml"), "/status?mime=xml");
    std::string why;
    EXPECT_TRUE(xml_ok(page("format-xml"), &why)) << why << page("format-xml");
    EXPECT_NE(page("format-xml").find("<qv:balancer"), std::string::npos) << page("format-xml");
    EXPECT_EQ(props(page("format-prop"))["worker.balancer.member_count"], "3")
        << page("format-prop");
    EXPECT_NE(page("format-txt").find("Balancer Worker: name=balancer"), std::string::npos)
        << page("format-txt");
    EXPECT_EQ(url("format-json"), "/status?mime=json");
    EXPECT_NE(page("format-json").find("\"member_count\": 3,"), std::string::npos)
        << page("format-json");

    // The edit-all-members form for the load factor, and its update.
    EXPECT_EQ(url("edit-all"), "/status?cmd=edit&w=balancer&att=vwf");
    EXPECT_NE(page("edit-all")
                  .find("Edit attribute 'LB Factor' for all members of load "
                        "balancer balancer"),
              std::string::npos)
        << page("edit-all");
    EXPECT_EQ(url("update-all"), "/status") << "the edit forms post";
    EXPECT_NE(page("update-all").find("Result: OK - You will be redirected in 3 seconds."),
              std::string::npos)
        << url("update-all") << page("update-all");
    EXPECT_EQ(url("after-update-all"), "/status?cmd=list&w=balancer");
    auto m = stack_->prop("cmd=show&w=balancer");
    EXPECT_EQ(m["worker.node1.lbfactor"], "3");
    EXPECT_EQ(m["worker.node2.lbfactor"], "2");
    EXPECT_EQ(m["worker.node3.lbfactor"], "1");
    // The multiplicities follow the factors: 6/3, 6/2, 6/1.
    EXPECT_EQ(m["worker.node1.lbmult"], "2");
    EXPECT_EQ(m["worker.node2.lbmult"], "3");
    EXPECT_EQ(m["worker.node3.lbmult"], "6");
    EXPECT_NE(page("after-update-all").find("<td>node1</td><td class=\"act-act\">ACT</td>"),
              std::string::npos);
    EXPECT_EQ(run.framed, "no") << "the console let itself be framed";

    stack_->get("/status?cmd=update&w=balancer&att=vwf&val0=1&val1=1&val2=1");
    stack_->get("/status?cmd=update&w=balancer&sw=node3&vaprt=" +
                std::to_string(stack_->backends[2]->orx_port()));
    stack_->get("/status?cmd=reset&w=balancer");
}

// At 1,280 pixels nothing runs out of the window: list, show and edit pages, with a member in
// error, whose row has the error's class; at 800 the wide tables of list and show scroll in
// their own boxes and the page itself does not. The screenshots go to test-artifacts/.
TEST_F(StatusBrowser, PagesFitAt1280And800PixelsAndShowTheStates) {
    RefusedPort refused;
    ASSERT_NO_FATAL_FAILURE(put_node3_in_error(refused));

    const std::string dir = kBinDir + "/../test-artifacts";
    mkdir(dir.c_str(), 0755);
    for (const auto &[name, target] : std::vector<std::pair<std::string, std::string>>{
             {"list", "/plain"},
             {"show", "/plain?cmd=show&w=balancer&sw=node3"},
             {"edit", "/plain?cmd=edit&w=balancer&sw=node1"}}) {
        screenshot({"--window-size=1280,1600", "--hide-scrollbars"}, stack_->ns->url(target),
                   dir + "/status-1280-" + name + ".png");
    }
    screenshot({"--window-size=800,1600", "--hide-scrollbars"}, stack_->ns->url("/plain"),
               dir + "/status-800-list.png");

    std::string dom = chromium({"--virtual-time-budget=30000", "--dump-dom"},
                               stack_->ns->url("/drive/measure.html"));
    const std::string tag = "<pre id=\"out\">";
    size_t from = dom.find(tag), to = dom.find("</pre>", from);
    ASSERT_NE(to, std::string::npos) << dom;
    from += tag.size();
    std::istringstream in(dom.substr(from, to - from));
    int pages = 0;
    bool done = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("FAIL ", 0) == 0)
            ADD_FAILURE() << "the measuring page stopped: " << line;
        done = done || line == "DONE";
        if (line.rfind("PAGE ", 0) != 0)
            continue;
        std::istringstream f(line.substr(5));
        std::string name, over, err;
        int scroll = 0, width = 0;
        f >> name >> scroll >> width >> over >> err;
        ASSERT_FALSE(f.fail()) << "a PAGE line without its five fields: " << line;
        SCOPED_TRACE(name);
        pages++;
        EXPECT_TRUE(width == 1280 || width == 800) << width;
        EXPECT_EQ(std::to_string(width), name.substr(name.rfind('-') + 1));
        EXPECT_LE(scroll, width) << "the page scrolls sideways";
        EXPECT_EQ(unbase64(over.substr(1)), "") << "elements beyond the right edge";
        if (name.find("-list") != std::string::npos || name.find("-show") != std::string::npos) {
            EXPECT_EQ(unbase64(err.substr(1)), "node3")
                << "the member in error has the error's class";
        }
    }
    EXPECT_TRUE(done) << dom;
    EXPECT_EQ(pages, 12);

    stack_->get("/status?cmd=update&w=balancer&sw=node3&vaprt=" +
                std::to_string(stack_->backends[2]->orx_port()));
    stack_->get("/status?cmd=reset&w=balancer");
}

}  // namespace
