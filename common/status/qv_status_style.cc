// The pages' own style sheet, used when the css key names none: compact tables that fit a
// 1,280 pixel window, and a colour per member state and activation.
#include "status/qv_status_internal.h"

// A complete style element, tags included, so it can be written into a page as it stands. Row
// classes colour the cells of a whole line, while cell classes only set the text of a single cell.
// The activation row rules follow the state rules with equal weight, so a row that has both
// classes shows the activation's background: a disabled member in the ok state is blue, not green.
// Keep that order when adding a state.
const char status_default_style[] =
    "\n<style type=\"text/css\">\n"
    "body{font-family:Helvetica,Arial,sans-serif;font-size:12px;margin:6px 10px;color:#222;"
    "background:#fff}\n"
    "h1{font-size:17px;margin:4px 0}h2{font-size:14px;margin:8px 0 4px}"
    "h3{font-size:13px;margin:8px 0 4px}h4{font-size:12px;margin:6px 0 2px}\n"
    "hr{border:0;border-top:1px solid #bbb;margin:6px 0}\n"
    "a{color:#1b4f80}\n"
    "table{border-collapse:collapse;margin:2px 0}\n"
    "th{background:#2c5d8a;color:#fff;font-weight:normal;padding:2px 4px;text-align:left;"
    "vertical-align:bottom}\n"
    "th a{color:#fff}th[title]{cursor:help}\n"
    "td{padding:1px 4px;border-bottom:1px solid #ddd;vertical-align:top;white-space:nowrap}\n"
    "tr.st-ok td{background:#c8f0c8}\n"
    "tr.st-idle td{background:#e4f6e4}\n"
    "tr.st-busy td{background:#f6ec9c}\n"
    "tr.st-rec td{background:#ffd08a}\n"
    "tr.st-err td{background:#ff9c9c}\n"
    "tr.act-dis td{background:#b4d4f4}\n"
    "tr.act-stp td{background:#cfcfcf;color:#555}\n"
    "td.st-err{color:#900;font-weight:bold}td.st-rec{color:#8a4b00;font-weight:bold}\n"
    "td.st-busy{color:#7a6500;font-weight:bold}td.st-ok,td.st-idle{color:#1d6b1d}\n"
    "td.act-dis{color:#17508a;font-weight:bold}td.act-stp{font-weight:bold}\n"
    "input[type=text]{font-size:12px}\n"
    "</style>\n";
