// Class: the run-time description of one class of the object model.
//
// Every class registers its name, its superclass, a factory for new
// instances and the operations that are ever called by name (actions,
// delegate operations, observers, comparisons). Class lookup by name, the
// archive's "create the class of that name" and calls by selector go through
// here. Registration happens during static initialisation or on first use;
// lookups are thread-safe.
#pragma once

#include "foundation/Ref.h"
#include "foundation/Selector.h"
#include "foundation/Status.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>

class NSObject;

// An operation called by name: up to two object arguments, an object result.
// Operations returning an int (comparisons) also get a direct entry so that
// sorting by a named comparison does not box every result.
struct MethodImp {
    Ref<NSObject> (*call)(NSObject* self, NSObject* a, NSObject* b) = nullptr;
    int (*compare)(NSObject* self, NSObject* other) = nullptr;
};

class Class {
public:
    using Factory = Ref<NSObject> (*)();
    using Setup = void (*)(Class*);

    // Registers a class; called once per class from its classObject().
    static Class* define(const char* name, Class* superclass, Factory factory, Setup setup);
    // The class registered under that name, or nullptr.
    static Class* named(std::string_view name);

    const std::string& name() const { return name_; }
    Class* superclass() const { return superclass_; }
    bool isSubclassOf(const Class* other) const;

    // A new instance (reference count 1), or nothing for classes that cannot
    // be made without arguments.
    Ref<NSObject> alloc() const;
    bool canAlloc() const { return factory_ != nullptr; }

    // Classes whose instances may be created by the archive reader.
    bool isArchivable() const { return archivable_; }
    void setArchivable() { archivable_ = true; }

    void addMethod(SEL sel, MethodImp imp) { methods_[sel] = imp; }
    // The implementation in this class or its nearest ancestor, or nullptr.
    const MethodImp* lookup(SEL sel) const;

private:
    Class(std::string name, Class* superclass, Factory factory)
        : name_(std::move(name)), superclass_(superclass), factory_(factory) {}

    std::string name_;
    Class* superclass_;
    Factory factory_;
    bool archivable_ = false;
    std::unordered_map<SEL, MethodImp> methods_;
};

namespace qel::detail {

Ref<NSObject> boxNumber(double value); // defined with NSNumber

template <class M> struct MemberTraits;
template <class C, class R, class... A> struct MemberTraits<R (C::*)(A...)> {
    using Owner = C;
    using Result = R;
    using Args = std::tuple<A...>;
};
template <class C, class R, class... A> struct MemberTraits<R (C::*)(A...) const> {
    using Owner = C;
    using Result = R;
    using Args = std::tuple<A...>;
};

template <class T> struct IsRef : std::false_type {};
template <class T> struct IsRef<Ref<T>> : std::true_type {};

template <class P> P castArg(NSObject* o) {
    if constexpr (std::is_same_v<P, NSObject*>)
        return o;
    else
        return dynamic_cast<P>(o);
}

template <class R> Ref<NSObject> box(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (IsRef<D>::value)
        return Ref<NSObject>(std::forward<R>(r));
    else if constexpr (std::is_pointer_v<D>)
        return Ref<NSObject>(static_cast<NSObject*>(r));
    else if constexpr (std::is_same_v<D, bool>)
        return boxNumber(r ? 1.0 : 0.0);
    else if constexpr (std::is_same_v<D, Status>)
        return boxNumber(r.ok() ? 1.0 : 0.0); // called by name: success as a number
    else
        return boxNumber(static_cast<double>(r));
}

// The receiver of a registered operation: the operation was found through
// the receiver's own class, so it is an instance of the owner (single
// inheritance makes the plain cast exact).
template <class Owner> Owner* receiverAs(NSObject* self) {
    return static_cast<Owner*>(self);
}

template <auto F> Ref<NSObject> callThunk(NSObject* self, NSObject* a, NSObject* b) {
    using T = MemberTraits<decltype(F)>;
    using Args = typename T::Args;
    auto* obj = receiverAs<typename T::Owner>(self);
    if (!obj) return {};
    constexpr size_t n = std::tuple_size_v<Args>;
    static_assert(n <= 2, "operations called by name take at most two arguments");
    auto invoke = [&]() -> decltype(auto) {
        if constexpr (n == 0)
            return (obj->*F)();
        else if constexpr (n == 1)
            return (obj->*F)(castArg<std::tuple_element_t<0, Args>>(a));
        else
            return (obj->*F)(castArg<std::tuple_element_t<0, Args>>(a),
                             castArg<std::tuple_element_t<1, Args>>(b));
    };
    if constexpr (std::is_void_v<typename T::Result>) {
        invoke();
        return {};
    } else {
        return box(invoke());
    }
}

template <auto F> int compareThunk(NSObject* self, NSObject* other) {
    using T = MemberTraits<decltype(F)>;
    auto* obj = receiverAs<typename T::Owner>(self);
    if (!obj) return 0;
    return (obj->*F)(castArg<std::tuple_element_t<0, typename T::Args>>(other));
}

template <auto F> MethodImp bind() {
    using T = MemberTraits<decltype(F)>;
    MethodImp imp;
    imp.call = &callThunk<F>;
    if constexpr (std::tuple_size_v<typename T::Args> == 1 &&
                  std::is_same_v<typename T::Result, int>)
        imp.compare = &compareThunk<F>;
    return imp;
}

template <class T> Class::Factory factoryFor() {
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
        return []() -> Ref<NSObject> { return Ref<NSObject>::adopt(new T()); };
    else
        return nullptr;
}

} // namespace qel::detail

// In the class body: the class's run-time identity and its alloc().
#define QEL_CLASS(Name, Super)                                                                     \
public:                                                                                            \
    using super = Super;                                                                           \
    static Class* classObject();                                                                   \
    Class* class_() const override {                                                               \
        return classObject();                                                                      \
    }                                                                                              \
    template <class Self = Name> static Ref<Self> alloc() {                                        \
        return Ref<Self>::adopt(new Self());                                                       \
    }                                                                                              \
                                                                                                   \
private:

// In the class's .cpp, at namespace scope outside any namespace: registers
// the class, with the operations that are called by name given as
// QEL_METHOD(...) statements. The anchor qel_class_anchor_<Name> is what the
// library's class table refers to, so a program that links the library keeps
// the class (cmake/QelLibrary.cmake).
// The setup's parameter is named cls for QEL_METHOD and QEL_ARCHIVABLE; the
// registered class has another name so that nothing shadows it.
#define QEL_DEFINE_CLASS(Name, ...)                                                                \
    static_assert(std::is_base_of_v<Name::super, Name>,                                            \
                  "a class's registered superclass is one of its C++ bases");                      \
    static_assert(alignof(Name) <= 8, "objects are made 8-aligned (ObjectArena)");                 \
    Class* Name::classObject() {                                                                   \
        static Class* const qel_class = Class::define(                                             \
            #Name, Name::super::classObject(), qel::detail::factoryFor<Name>(), [](Class* cls) {   \
                (void)cls;                                                                         \
                __VA_ARGS__                                                                        \
            });                                                                                    \
        return qel_class;                                                                          \
    }                                                                                              \
    [[maybe_unused]] static Class* const qel_registered_##Name = Name::classObject();              \
    extern const char qel_class_anchor_##Name;                                                     \
    const char qel_class_anchor_##Name = 0;

// Marks the class being defined as one the archive reader may create.
#define QEL_ARCHIVABLE cls->setArchivable();

// Registers an operation of the class being defined under its selector text.
#define QEL_METHOD(selector, member)                                                               \
    cls->addMethod(Selector::named(selector), qel::detail::bind<member>());
