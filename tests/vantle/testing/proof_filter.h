/* A filter whose answers the conversation chooses, for comparing what the
 * harness shows with what a mail server reads from a socket. Each argument
 * may carry a verdict word ("!reject", "!reply5", "!noreply", ...); the
 * macros "data_verdict", "eoh_verdict" and "eom_verdict" choose the verdict
 * of the steps without arguments, and the macro "mods" names the
 * modifications made at end of message. Every message ends with a header
 * X-Seen holding a hash of everything the filter was given since the
 * connection began, so a difference in what reached it shows on the wire. */
#ifndef TESTS_VANTLE_TESTING_PROOF_FILTER_H
#define TESTS_VANTLE_TESTING_PROOF_FILTER_H

#include <vantle/vantle.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Variants: "full" (every callback, every action, symbol lists when the
 * symbol-list action is offered), "quiet" (also negotiates not to answer
 * HELO, recipients, DATA, headers, end of headers and body chunks) and
 * "old" (interface version 2). NULL for another name. */
filter_desc *proof_filter(const char *variant);

#ifdef __cplusplus
}
#endif

#endif
