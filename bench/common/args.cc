/*
 * Keeps "--name value" pairs in values_ in command-line order, repeats included. parse() fills the
 * list, and the lookups scan it afterwards.
 */
#include "common/args.h"

#include <algorithm>
#include <cstdlib>

namespace bench {

bool args::parse(int argc, char **argv, std::string &err) {
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        // A bare "--" is refused by the size check, and a last name without a value by the argc
        // check.
        if (name.rfind("--", 0) != 0 || name.size() < 3 || i + 1 >= argc) {
            err = "expected --name value at " + name;
            return false;
        }
        values_.emplace_back(name.substr(2), argv[i + 1]);
    }
    return true;
}

std::string args::str(const std::string &name, const std::string &def) const {
    std::string v = def;
    // The scan runs on to the end, so "--pairs 3 --pairs 5" gives "5".
    for (const auto &[k, val] : values_)
        if (k == name) v = val;
    return v;
}

std::vector<std::string> args::all(const std::string &name) const {
    std::vector<std::string> v;
    for (const auto &[k, val] : values_)
        if (k == name) v.push_back(val);
    return v;
}

bool args::num(const std::string &name, double def, double &out, std::string &err) const {
    std::string s = str(name);
    if (s.empty()) {
        out = def;
        return true;
    }
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The whole text must be consumed: "2s" stops at the "s" and fails, as does a negative number.
    if (end == s.c_str() || *end != '\0' || out < 0) {
        err = "--" + name + " wants a number, not " + s;
        return false;
    }
    return true;
}

std::string args::unknown(const std::vector<std::string> &known) const {
    for (const auto &[k, val] : values_)
        if (std::find(known.begin(), known.end(), k) == known.end()) return k;
    return {};
}

}  // namespace bench
