// Canonical URL encoding of request URIs before they are forwarded.
#pragma once

// Copies x into y (capacity maxlen bytes with the NUL), escaping every byte outside the
// unreserved set; false when the result does not fit (y is then left unterminated).
int qv_canonenc(const char *x, char *y, int maxlen);

// Writes the three characters "%XY" of one byte's escape (no NUL).
void qv_c2hex(int ch, char *x);
