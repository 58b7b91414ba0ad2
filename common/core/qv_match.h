// Matching of configured patterns against request values.
#pragma once

// 0: match, 1: no match, -1: text ran out before the pattern could match.
int qv_wildchar_match(const char *str, const char *exp, int icase);
