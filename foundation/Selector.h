// Selector: the process-wide identifier of an operation name.
//
// Selectors are interned once and live for the whole process, so a SEL can be
// compared by address and passed between threads freely.
#pragma once

#include <string>
#include <string_view>

class Selector {
public:
    explicit Selector(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    // The selector of that name, registered when it is new. Thread-safe.
    static const Selector* named(std::string_view name);

private:
    std::string name_;
};

using SEL = const Selector*;

// Shorthand for selectors written in the code: SELNAME("rowSelected:").
#define SELNAME(text)                                                                              \
    ([]() -> SEL {                                                                                 \
        static const SEL s = Selector::named(text);                                                \
        return s;                                                                                  \
    }())
