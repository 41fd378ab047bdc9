/*
 * Sorts a command's words into operands and option values in a single pass, done entirely in the
 * constructor. A mistake does not stop the pass, but only the first one is kept as the message.
 */
#include "admin/AdminArguments.h"

AdminArguments::AdminArguments(const std::vector<std::string>& args,
                               const std::set<std::string>& withValue,
                               const std::set<std::string>& flags) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" is an operand, and operands may stand between options.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            operands_.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = a, value;
        bool inlineValue = false;
        // Only names starting with "--" are split, at the first '=': "--id=a=b" gives "--id" and
        // "a=b".
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        if (withValue.count(name)) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    if (error_.empty()) error_ = "option '" + name + "' needs a value";
                    continue;
                }
                // The next word is taken whatever it looks like, even "--" or another option's
                // name.
                value = args[++i];
            }
            values_[name] = value;
        } else if (flags.count(name) && !inlineValue) {
            values_[name] = "";
        } else if (error_.empty()) {
            error_ = "unknown option '" + name + "'";
        }
    }
}

std::string AdminArguments::value(const std::string& option, const std::string& fallback) const {
    auto it = values_.find(option);
    return it == values_.end() ? fallback : it->second;
}
