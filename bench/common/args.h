// "--name value" options of the benchmark programs.
#ifndef BENCH_COMMON_ARGS_H
#define BENCH_COMMON_ARGS_H

#include <string>
#include <utility>
#include <vector>

namespace bench {

class args {
  public:
    // Every argument must be "--name value"; false with a message otherwise.
    [[nodiscard]] bool parse(int argc, char **argv, std::string &err);

    // The last value given for name, or def.
    [[nodiscard]] std::string str(const std::string &name, const std::string &def = {}) const;
    // Every value given for name, in order.
    [[nodiscard]] std::vector<std::string> all(const std::string &name) const;
    // A number; false with a message when the value is not one.
    [[nodiscard]] bool num(const std::string &name, double def, double &out, std::string &err) const;
    // Names other than those in `known`, for a usage message.
    [[nodiscard]] std::string unknown(const std::vector<std::string> &known) const;

  private:
    std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace bench

#endif
