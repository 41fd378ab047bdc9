// AdminArguments: a command's arguments split into options and operands.
//
// Options are "--name", "--name VALUE", "-o VALUE" as the command declares
// them; "--" ends the options. Value object; main thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

class AdminArguments {
public:
    // withValue: the options that take a value ("-o", "--id", ...); flags:
    // the options that take none.
    AdminArguments(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                   const std::set<std::string>& flags = {});

    // Empty when the arguments were well formed; otherwise the message for
    // standard error (an unknown option, an option without its value).
    const std::string& error() const { return error_; }
    const std::vector<std::string>& operands() const { return operands_; }
    bool has(const std::string& option) const { return values_.count(option) > 0; }
    // The option's value, or fallback when it was not given.
    std::string value(const std::string& option, const std::string& fallback = "") const;

private:
    std::vector<std::string> operands_;
    std::map<std::string, std::string> values_;
    std::string error_;
};
