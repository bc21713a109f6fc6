// The answer to one command in the form a test reads it (qlfi_step): the
// frames as sent, the verdict, the modifications and the negotiated options,
// all pointing into storage the record owns.
#ifndef VANTLE_TESTING_STEP_RECORD_H
#define VANTLE_TESTING_STEP_RECORD_H

#include <deque>
#include <string>
#include <vector>

#include <vantle/testing.h>

#include "memory_conn.h"

namespace va_testing {

class step_record {
  public:
    // Takes the frames written for one command; ended: the connection is over.
    void fill(std::vector<wire_frame> frames, bool ended);
    [[nodiscard]] const qlfi_step *get() const { return &step_; }

  private:
    void add_modification(const wire_frame &f);
    void read_options(const std::string &payload);

    std::vector<wire_frame> raw_;
    std::vector<qlfi_frame> frames_;
    std::vector<qlfi_mod> mods_;
    std::deque<std::string> bodies_;  // replaced bodies, their pieces joined
    qlfi_step step_{};
};

}  // namespace va_testing

#endif
