/* proof_filter VARIANT CONNSPEC: serves one variant of the proof filter. */
#include <stdio.h>

#include "proof_filter.h"

int main(int argc, char *argv[]) {
    filter_desc *desc = argc == 3 ? proof_filter(argv[1]) : NULL;
    if (desc == NULL) {
        fprintf(stderr, "usage: proof_filter full|quiet|old CONNSPEC\n");
        return 2;
    }
    if (qlfi_register(desc) != 0 || qlfi_setconn(argv[2]) != 0 || qlfi_main() != 0) {
        fprintf(stderr, "proof_filter: %s\n", qlfi_lasterror());
        return 1;
    }
    return 0;
}
