// <vantle/filter.hpp>, part of: which steps a filter class defines, and the
// compile-time checks that turn a step the library would never call into an
// error. Include <vantle/filter.hpp>, not this file.
#ifndef VANTLE_FILTER_STEPS_HPP
#define VANTLE_FILTER_STEPS_HPP

#include <sys/socket.h>
#include <vantle/filter/address.hpp>
#include <vantle/filter/session.hpp>
#include <vantle/filter/verdict.hpp>
#include <vantle/vantle.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantle::detail {

// One member of each step's name. A class derived from it and from a filter
// class finds a name ambiguously exactly when the filter class has a member
// of that name, public or not: name lookup comes before access checking.
struct step_names {
    void on_connect();
    void on_helo();
    void on_mail();
    void on_rcpt();
    void on_data();
    void on_header();
    void on_eoh();
    void on_body();
    void on_eom();
    void on_abort();
    void on_unknown();
};
template <class F>
struct name_probe : F, step_names {};

// What a step's return type makes of it.
enum class step_kind { bad, answered, unanswered };

template <class R>
constexpr step_kind kind_of() {
    if constexpr (std::is_same_v<R, verdict> || std::is_same_v<R, answer>)
        return step_kind::answered;
    else if constexpr (std::is_void_v<R>)
        return step_kind::unanswered;
    else
        return step_kind::bad;
}

// Per step: whether F has a member of the name at all (names_), whether it
// can be called as the step (callable_), and its kind.
#define VANTLE_DETAIL_STEP(step, ...)                                                                 \
    template <class F>                                                                                \
    concept names_##step = std::is_class_v<F> && !std::is_final_v<F> && !requires {                   \
        &name_probe<F>::step;                                                                         \
    };                                                                                                \
    template <class F>                                                                                \
    concept callable_##step = requires(F & f, session & s) {                                          \
        f.step(s __VA_OPT__(, ) __VA_ARGS__);                                                         \
    };                                                                                                \
    template <class F>                                                                                \
    constexpr step_kind kind_##step() {                                                               \
        if constexpr (callable_##step<F>)                                                             \
            return kind_of<decltype(std::declval<F &>().step(std::declval<session &>() __VA_OPT__(, ) \
                                                                 __VA_ARGS__))>();                    \
        else                                                                                          \
            return step_kind::bad;                                                                    \
    }
VANTLE_DETAIL_STEP(on_helo, std::string_view())
VANTLE_DETAIL_STEP(on_mail, std::string_view(), std::span<const std::string_view>())
VANTLE_DETAIL_STEP(on_rcpt, std::string_view(), std::span<const std::string_view>())
VANTLE_DETAIL_STEP(on_data)
VANTLE_DETAIL_STEP(on_header, std::string_view(), std::string_view())
VANTLE_DETAIL_STEP(on_eoh)
VANTLE_DETAIL_STEP(on_body, std::span<const std::byte>())
VANTLE_DETAIL_STEP(on_eom)
VANTLE_DETAIL_STEP(on_abort)
VANTLE_DETAIL_STEP(on_unknown, std::string_view())
#undef VANTLE_DETAIL_STEP

// on_connect takes the client's address as a vantle::address or, as filters
// written before that type did, as a const sockaddr * (null for none).
template <class F>
concept names_on_connect = std::is_class_v<F> && !std::is_final_v<F> && !requires {
    &name_probe<F>::on_connect;
};
template <class F>
concept connect_takes_address = requires(F &f, session &s, const address &a) {
    f.on_connect(s, std::string_view(), a);
};
template <class F>
concept callable_on_connect = connect_takes_address<F> || requires(F &f, session &s) {
    f.on_connect(s, std::string_view(), static_cast<const sockaddr *>(nullptr));
};
template <class F>
constexpr step_kind kind_on_connect() {
    if constexpr (connect_takes_address<F>)
        return kind_of<decltype(std::declval<F &>().on_connect(std::declval<session &>(), std::string_view(),
                                                               std::declval<const address &>()))>();
    else if constexpr (callable_on_connect<F>)
        return kind_of<decltype(std::declval<F &>().on_connect(std::declval<session &>(), std::string_view(),
                                                               static_cast<const sockaddr *>(nullptr)))>();
    else
        return step_kind::bad;
}

// The steps the library calls, each with the protocol bits that leave it
// out (no_bit) and that tell the mail server not to wait for its answer
// (nr_bit; 0 for a step that is always answered).
struct step_bits {
    step_kind kind;
    unsigned long no_bit;
    unsigned long nr_bit;
};
template <class F>
inline constexpr step_bits kSteps[] = {
    {kind_on_connect<F>(), QLFI_NO_CONNECT, QLFI_NR_CONNECT},
    {kind_on_helo<F>(), QLFI_NO_HELO, QLFI_NR_HELO},
    {kind_on_mail<F>(), QLFI_NO_SENDER, QLFI_NR_SENDER},
    {kind_on_rcpt<F>(), QLFI_NO_RCPT, QLFI_NR_RCPT},
    {kind_on_data<F>(), QLFI_NO_DATA, QLFI_NR_DATA},
    {kind_on_header<F>(), QLFI_NO_HEADERS, QLFI_NR_HEADER},
    {kind_on_eoh<F>(), QLFI_NO_EOH, QLFI_NR_EOH},
    {kind_on_body<F>(), QLFI_NO_BODY, QLFI_NR_BODY},
    {kind_on_unknown<F>(), QLFI_NO_UNRECOGNISED, QLFI_NR_UNRECOGNISED},
    {kind_on_eom<F>(), 0, 0},
};

// The bits (no_bit or nr_bit) of the steps of the given kind.
template <class F>
constexpr unsigned long bits_of(step_kind kind, unsigned long step_bits::*bit) {
    unsigned long bits = 0;
    for (const step_bits &s : kSteps<F>)
        if (s.kind == kind) bits |= s.*bit;
    return bits;
}

// The protocol bits asking the mail server to leave out the steps the class
// does not define.
template <class F>
constexpr unsigned long left_out_steps() {
    return bits_of<F>(step_kind::bad, &step_bits::no_bit);
}

// The protocol bits of the steps that return void: not answered where the
// mail server allows that, and answered "continue" by the library elsewhere.
template <class F>
constexpr unsigned long unanswered_steps() {
    return bits_of<F>(step_kind::unanswered, &step_bits::nr_bit);
}

template <class F>
constexpr action declared_actions() {
    if constexpr (requires { F::actions; }) {
        static_assert(std::is_same_v<std::remove_cv_t<decltype(F::actions)>, action>,
                      "actions must be a static constexpr vantle::action");
        return F::actions;
    } else {
        return action::none;
    }
}

template <class F>
constexpr bool any_step() {
    for (const step_bits &s : kSteps<F>)
        if (s.kind != step_kind::bad) return true;
    return kind_on_abort<F>() == step_kind::unanswered;
}

// A member named like a step that the library cannot call is an error, not
// a step silently never called. A member the class keeps private looks to
// the library exactly like no member at all; only the lookup trick above
// tells the two apart, and the message names the fix.
#define VANTLE_DETAIL_CHECK(step, kinds_text, unanswered_ok)                                             \
    static_assert(                                                                                       \
        callable_##step<F> || !names_##step<F> || requires { &F::step; },                                \
        #step " is not public: the library finds only public steps (put them after `public:`)");         \
    static_assert(                                                                                       \
        callable_##step<F> || !requires { &F::step; }, #step " has the wrong signature");                \
    static_assert(!callable_##step<F> || (kind_##step<F>() != step_kind::bad &&                          \
                                          (unanswered_ok || kind_##step<F>() != step_kind::unanswered)), \
                  #step " returns " kinds_text);

template <class F>
constexpr void check_filter() {
    static_assert(std::is_class_v<F>, "a filter is a class with steps");
    VANTLE_DETAIL_CHECK(on_connect, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_helo, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_mail, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_rcpt, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_data, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_header, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_eoh, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_body, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_unknown, "vantle::verdict, vantle::answer or void", true)
    VANTLE_DETAIL_CHECK(on_eom, "vantle::verdict or vantle::answer: the end of a message is always answered",
                        false)
    static_assert(
        callable_on_abort<F> || !names_on_abort<F> || requires { &F::on_abort; },
        "on_abort is not public: the library finds only public steps (put it after `public:`)");
    static_assert(
        kind_on_abort<F>() == step_kind::unanswered || !requires { &F::on_abort; },
        "on_abort has the wrong signature: void on_abort(vantle::session &)");
    static_assert(any_step<F>(),
                  "the filter class has no public step: a class's members are private until `public:` "
                  "(or make it a struct)");
}
#undef VANTLE_DETAIL_CHECK

}  // namespace vantle::detail

#endif
