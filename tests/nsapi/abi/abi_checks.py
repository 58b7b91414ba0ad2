#!/usr/bin/env python3
"""Writes a C file of compile-time checks of nsapi/nsapi30.h against the interface's tables
in this folder: each slot's index and type, each record field's offset, size and type, each
record's size. It also defines nsapi_abi_public_names(), which reads the address that every
public name (a macro) calls, for the test to compare with the slots the table names."""
import csv
import sys


def rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t"))[1:]


def c_params(params):
    p = params.strip()
    return "(void)" if p == "()" else p


def main(folder, out_path):
    out = ['#include <stddef.h>', '#include "nsapi/nsapi30.h"', "",
           "#define SAME(a, b) __builtin_types_compatible_p(a, b)", ""]
    for table, typ in (("30", "nsapi30_dispatch_t"), ("302", "nsapi302_dispatch_t")):
        slots = rows(f"{folder}/slots-nsapi{table}.tsv")
        out.append(f"_Static_assert(sizeof({typ}) == {len(slots)} * sizeof(void (*)(void)), "
                   f"\"{typ} has {len(slots)} slots\");")
        for index, slot, ret, params in slots:
            out.append(f"_Static_assert(offsetof({typ}, {slot}) == {index} * sizeof(void (*)(void)), "
                       f"\"{slot} is slot {index}\");")
            out.append(f"_Static_assert(SAME(__typeof__((({typ} *)0)->{slot}), "
                       f"{ret.strip()} (*){c_params(params)}), \"{slot} has its published type\");")
    for record, field, offset, size, ctype in rows(f"{folder}/records-lp64.tsv"):
        if field == "-":
            out.append(f"_Static_assert(sizeof({record}) == {size}, \"{record} is {size} bytes\");")
            continue
        member = f"(({record} *)0)->{field}"
        out.append(f"_Static_assert(offsetof({record}, {field}) == {offset}, "
                   f"\"{record}.{field} at {offset}\");")
        out.append(f"_Static_assert(sizeof({member}) == {size}, \"{record}.{field} of {size} bytes\");")
        out.append(f"_Static_assert(SAME(__typeof__({member}), {ctype}), \"{record}.{field} is {ctype}\");")
    out += ["", "struct nsapi_abi_name {", "    const char *name;", "    const void *calls;", "};", "",
            "/* Function-like names (pblock_remove and the like) are called by the test itself. */",
            "size_t nsapi_abi_public_names(struct nsapi_abi_name *out) {", "    size_t n = 0;"]
    seen = set()
    for name, table, slot, index, note in rows(f"{folder}/public-names.tsv"):
        if name in seen or "(" in note:
            continue
        seen.add(name)
        out.append(f"    out[n].name = \"{name}\";")
        out.append(f"    out[n++].calls = (const void *)&{name};")
    out += ["    return n;", "}", ""]
    with open(out_path, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
