// filter.hpp - writing a mail filter in C++20, on top of <vantle/vantle.h>.
//
// A filter is a class. The library makes one object per conversation on a
// connection: it is made just before the first step of the conversation
// reaches the filter, and destroyed exactly once when the conversation ends
// (after a quit, a dropped connection, or a "quit, new connection" command,
// after which a fresh object serves the next conversation). An abort ends the
// message, not the object: define on_abort to reset per-message members.
// serve<F>(o, args...) makes each object as F(args...); serve(o, make) takes
// a factory instead, so settings and shared resources (a qldb::reader, say)
// reach the objects without globals.
//
// The class defines only the steps it cares about, as public members:
//
//   R    on_connect(session &, std::string_view host, const vantle::address &client);
//   R    on_helo(session &, std::string_view greeting);
//   R    on_mail(session &, std::string_view sender, std::span<const std::string_view> esmtp_args);
//   R    on_rcpt(session &, std::string_view recipient, std::span<const std::string_view> esmtp_args);
//   R    on_data(session &);
//   R    on_header(session &, std::string_view name, std::string_view value);
//   R    on_eoh(session &);
//   R    on_body(session &, std::span<const std::byte> chunk);
//   A    on_eom(session &);
//   void on_abort(session &);
//   R    on_unknown(session &, std::string_view command);
//
// A (and R) is vantle::verdict, or vantle::answer for a verdict that carries
// its reply text (return vantle::reject("550", "5.7.1", "no such user");).
// R may also be void: such a step only looks and is not answered where the
// mail server allows that (one round trip fewer per header or body chunk),
// and answered "continue" by the library elsewhere. An exception from a void
// step cannot be answered there: it is logged, and the conversation's next
// answered step (at the latest on_eom) is answered with a temporary failure
// whatever it returns. on_connect may also take the address as a
// const sockaddr * (null when the mail server knows none), as filters
// written before vantle::address did.
//
// A step the class does not define is asked to be left out when the mail
// server offers that, and otherwise answered "continue" by the library. All
// views passed to a step are valid only during the call. A member named like
// a step that the library cannot call (private, a wrong signature, on_eom
// returning void) does not compile.
//
// The message modifications the filter makes are declared once:
//
//   static constexpr vantle::action actions = vantle::action::add_headers | vantle::action::change_headers;
//
// The mail server must offer every declared action, or it is refused at
// negotiation (and the library logs why).
//
// Errors. Both C++ headers of this toolkit report failures by throwing: here
// vantle::error, in <qldb/map.hpp> qldb::error. Each carries a status (here
// an errc value) and a text saying what failed and why. A step that lets an
// exception escape is answered with a temporary failure, any reply text it
// set is dropped, and the exception's what() is logged, so a modification
// that cannot be made never lets a message through silently unless the
// filter catches it on purpose. serve's error carries the line the library
// logged for the cause, so a program without syslog can print it.
//
// Threads. Every connection runs on a thread of its own; the steps of one
// object are called from that one thread. Objects of different connections
// run in parallel, so anything they share needs its own locking.
#ifndef VANTLE_FILTER_HPP
#define VANTLE_FILTER_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "<vantle/filter.hpp> needs C++20: compile with -std=c++20 (CMake: link vantle::vantle, which asks for it)"
#else

#include <vantle/filter/address.hpp>
#include <vantle/filter/serve.hpp>
#include <vantle/filter/session.hpp>
#include <vantle/filter/steps.hpp>
#include <vantle/filter/verdict.hpp>

#endif
#endif
