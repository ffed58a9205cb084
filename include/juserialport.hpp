/**
 * @file juserialport.hpp
 * @brief The serial port of the device, for C++17 applications.
 *
 * The same library as juserialport.h, with the cleanup, the errors and the
 * ownership of descriptors carried by types. Every call here is the C call
 * it wraps and nothing more: no heap allocation, no exception, and no system
 * call but the close() of a descriptor handed over to the caller, which a C
 * program makes by hand. The header compiles with -fno-exceptions -fno-rtti.
 *
 * @code{.cpp}
 *   std::error_code ec;
 *   juserial::Port port = juserial::Port::open(0, ec);
 *   if (ec) return 1;                        // Errc::not_initialized
 *   juserial::Settings settings;             // 9600 8N1, RS-232, disabled
 *   settings.baudrate = 115200;
 *   settings.enable = true;
 *   if (std::error_code e = port.apply(settings)) { ... }   // stores all eight, syncs
 *   juserial::FdRequest data = port.request_fd(ec);
 *   // read and write on data.fd.get(); the port closes it at its end
 * @endcode
 *
 * Backends, the meaning of each setting, thread safety and the calling
 * order are those of juserialport.h; read its top comment first.
 *
 * Errors
 * ------
 * A call that can fail returns a std::error_code or fills one passed by
 * reference. Its category is juserial::error_category(), named
 * "JUSerialError" like the C library's GError domain; its value is the C
 * library's result code (juserial::Errc names them) and its message the C
 * library's text for that code. Success is the empty std::error_code. A
 * call on an empty Port (default-made, moved from, or not opened) fails
 * with Errc::not_initialized and calls nothing.
 *
 * Descriptor ownership
 * --------------------
 * The handle always owns the descriptor it returned last; every earlier
 * one that is not that descriptor belongs to the caller. Port::request_fd()
 * hands both over in those terms:
 *  - FdRequest::fd is a BorrowedFd: a view of the handle's descriptor, with
 *    no way to close or release it. It stays valid until the next
 *    request_fd() on that port or the port's end, whichever comes first.
 *  - FdRequest::earlier is an OwnedFd: the descriptor that the handle held
 *    until this request and has handed over to the caller (under the port
 *    manager each request makes a new connection, also a failed one gives
 *    the previous connection away). Its destructor closes it; keep it as
 *    long as that connection is wanted, or release() it to take it over.
 *    It is empty when nothing was handed over (the direct backend returns
 *    the same descriptor every time, and the first request has no earlier).
 *
 * Held this way, no descriptor is closed twice and none is left open. The
 * raw number of a BorrowedFd may be passed to code that reads and writes
 * it, never to code that closes it.
 *
 * Thread safety
 * -------------
 * A Port may be used from several threads as the C header allows, except
 * that request_fd() runs on one thread at a time for a given port: it
 * records which descriptor the handle holds.
 */
#ifndef JUSERIALPORT_HPP
#define JUSERIALPORT_HPP

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "juserialport.h"

namespace juserial {

/**
 * Electrical mode of the port (used by the port manager only); the values
 * are those of #JUSerialPortmode.
 */
enum class Mode : int {
  /** RS-232. */
  rs232 = JU_SERIAL_PORTMODE_RS232,
  /** RS-422. */
  rs422 = JU_SERIAL_PORTMODE_RS422,
  /** RS-485. */
  rs485 = JU_SERIAL_PORTMODE_RS485,
  /** The port manager's "RS485_4" mode. */
  rs485_4 = JU_SERIAL_PORTMODE_RS485_4
};

/**
 * Parity; the values are those of #JUSerialParity.
 */
enum class Parity : int {
  /** No parity bit. */
  none = JU_SERIAL_PARITY_NONE,
  /** Even parity. */
  even = JU_SERIAL_PARITY_EVEN,
  /** Odd parity. */
  odd = JU_SERIAL_PARITY_ODD,
  /** Parity bit always 1. */
  mark = JU_SERIAL_PARITY_MARK,
  /** Parity bit always 0. */
  space = JU_SERIAL_PARITY_SPACE
};

/**
 * The library's result codes, as values of error codes in
 * juserial::error_category(). An application sees only Errc::config_error and
 * Errc::not_initialized.
 */
enum class Errc : int {
  /** Success (never the value of a reported error). */
  ok = JU_SERIAL_RESULT_OK,
  /** A read timed out (not produced by the library). */
  read_timeout = JU_SERIAL_RESULT_READ_TIMEOUT,
  /** The settings were not applied. */
  config_error = JU_SERIAL_RESULT_CONFIG_ERROR,
  /** A transport error (not produced by the library). */
  transport_error = JU_SERIAL_RESULT_TRANSPORT_ERROR,
  /** A callback error (not produced by the library). */
  callback_error = JU_SERIAL_RESULT_CALLBACK_ERROR,
  /** The port could not be opened, or no data descriptor could be had. */
  not_initialized = JU_SERIAL_RESULT_NOT_INITIALIZED
};

namespace detail {

/**
 * The error category behind juserial::error_category(); use that function.
 */
class Category final : public std::error_category {
 public:
  /** "JUSerialError". */
  const char *name() const noexcept override { return "JUSerialError"; }
  /** The library's text for @p code. */
  std::string message(int code) const override { return internal_errno2str(code); }
};

}  // namespace detail

/**
 * The category of every error code this interface reports.
 *
 * @return the one "JUSerialError" category; its messages are those of
 *   internal_errno2str().
 */
inline const std::error_category &error_category() noexcept {
  static const detail::Category category;
  return category;
}

/**
 * @param code a result code
 *
 * @return @p code as a std::error_code in juserial::error_category(), so that
 *   `ec == juserial::Errc::config_error` compares as expected.
 */
inline std::error_code make_error_code(Errc code) noexcept {
  return {static_cast<int>(code), error_category()};
}

namespace detail {

/**
 * @param error the error a failed C call reported, or NULL
 *
 * Turns a failed C call's error into an error code and frees it.
 *
 * @return the error's code in juserial::error_category(); Errc::not_initialized
 *   when the call reported none (the C library answers a NULL handle so).
 */
inline std::error_code take_error(GError *&error) noexcept {
  const int code = error != nullptr ? error->code : JU_SERIAL_RESULT_NOT_INITIALIZED;
  g_clear_error(&error);
  return {code, error_category()};
}

}  // namespace detail

/**
 * All eight line settings of a port, as Port::apply() stores them. The
 * defaults are what a handle on which nothing was set syncs: 9600 8N1,
 * RS-232, bias and termination off, port disabled. Values are not checked;
 * the backends read them at sync time as juserialport.h describes.
 */
struct Settings {
  /** The electrical mode. */
  Mode mode = Mode::rs232;
  /** Bits per second. */
  std::uint32_t baudrate = 9600;
  /** Data bits per character (7 or 8). */
  std::int32_t databits = 8;
  /** Stop bits (1 or 2). */
  std::int32_t stopbits = 1;
  /** The parity. */
  Parity parity = Parity::none;
  /** The line bias switch (port manager only). */
  bool bias = false;
  /** The line termination switch (port manager only). */
  bool termination = false;
  /** The port's enable flag (port manager only; see ju_serial_port_enable()). */
  bool enable = false;
};

class Port;

/**
 * A view of the descriptor a port's handle holds. It cannot close or
 * release the descriptor: the port does that. Valid until the next
 * Port::request_fd() on the port it came from, or that port's end.
 * A default-made view holds -1.
 */
class BorrowedFd {
 public:
  /** An empty view (-1). */
  constexpr BorrowedFd() noexcept = default;
  /** The descriptor, or -1 for an empty view. */
  [[nodiscard]] constexpr int get() const noexcept { return fd_; }
  /** Whether the view holds a descriptor. */
  constexpr explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  friend class Port;
  constexpr explicit BorrowedFd(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

/**
 * A descriptor that a port handed over to the caller: its destructor closes
 * it. Move-only; only a Port makes one that holds a descriptor. A
 * default-made or moved-from OwnedFd holds -1 and closes nothing.
 */
class OwnedFd {
 public:
  /** An empty OwnedFd (-1). */
  constexpr OwnedFd() noexcept = default;
  /** Takes @p other's descriptor; @p other is left empty. */
  OwnedFd(OwnedFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  /** Closes the held descriptor, then takes @p other's. */
  OwnedFd &operator=(OwnedFd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd &) = delete;
  OwnedFd &operator=(const OwnedFd &) = delete;
  /** Closes the held descriptor, if any. */
  ~OwnedFd() { reset(); }

  /** The descriptor, or -1; it stays owned here. */
  [[nodiscard]] int get() const noexcept { return fd_; }
  /** Whether a descriptor is held. */
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /**
   * Gives the descriptor up without closing it; closing it is then the
   * caller's task (or that of the code it is passed to).
   *
   * @return the descriptor, or -1; this OwnedFd is empty afterwards.
   */
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  /** Closes the held descriptor now and leaves this empty. */
  void reset() noexcept {
    if (fd_ >= 0) {
      (void)::close(std::exchange(fd_, -1));
    }
  }

 private:
  friend class Port;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

/**
 * What Port::request_fd() gives (see "Descriptor ownership" above).
 */
struct FdRequest {
  /** The handle's descriptor now; an empty view when the request failed. */
  BorrowedFd fd;
  /** The descriptor the handle held before the request, now the caller's; empty when none was
   * handed over. */
  OwnedFd earlier;
};

/**
 * @param fd a descriptor a port handed out: `FdRequest::fd.get()`, or the
 *   number an OwnedFd holds
 *
 * ju_serial_discard_input(): discards the input waiting on @p fd (tcflush()
 * on a terminal; on the port manager's socket, reads without blocking until
 * nothing is left). Call it before each request, and settle_input() after a
 * failed one: the rule is in juserialport(3), section "Pending input".
 *
 * @return the empty error code when no input is waiting any more (also when
 *   the connection has ended); otherwise errno in std::generic_category(),
 *   e.g. std::errc::bad_file_descriptor.
 */
[[nodiscard]] inline std::error_code discard_input(int fd) noexcept {
  return ju_serial_discard_input(fd) ? std::error_code()
                                     : std::error_code(errno, std::generic_category());
}

/**
 * @param fd a descriptor a port handed out: `FdRequest::fd.get()`, or the
 *   number an OwnedFd holds
 * @param quiet how long nothing may arrive; after a failed exchange at least
 *   the response timeout
 * @param limit how long to try at most, from the call; give it a few quiet
 *   times
 *
 * ju_serial_settle_input(): discards the input on @p fd until nothing has
 * arrived for @p quiet, and gives up once @p limit has passed. Call it after
 * a failed exchange (a timeout, or a reply that fails its checks), before
 * the next request: the rule is in juserialport(3), section "Pending input".
 * A negative duration counts as zero; one beyond the C call's range (about
 * 49 days) as that range's end.
 *
 * @return the empty error code when the line has been quiet for @p quiet
 *   (also when the connection has ended); std::errc::timed_out when it did
 *   not fall quiet within @p limit; otherwise errno in
 *   std::generic_category(), e.g. std::errc::bad_file_descriptor.
 */
[[nodiscard]] inline std::error_code settle_input(int fd, std::chrono::milliseconds quiet,
                                                  std::chrono::milliseconds limit) noexcept {
  const auto c_ms = [](std::chrono::milliseconds d) noexcept {
    return d.count() <= 0
               ? 0U
               : static_cast<guint>(std::min<std::chrono::milliseconds::rep>(d.count(), G_MAXUINT));
  };
  return ju_serial_settle_input(fd, c_ms(quiet), c_ms(limit))
             ? std::error_code()
             : std::error_code(errno, std::generic_category());
}

/**
 * One opened port: owns a #JUSerialPort handle, and its destructor is
 * ju_serial_cleanup(), which closes the descriptor the handle holds.
 * Move-only. An empty Port (default-made, moved from, or returned by a
 * failed open()) owns nothing and answers every call with
 * Errc::not_initialized.
 */
class Port {
 public:
  /** An empty port. */
  constexpr Port() noexcept = default;
  /** Takes @p other's handle; @p other is left empty. */
  Port(Port &&other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        last_fd_(std::exchange(other.last_fd_, -1)) {}
  /** Cleans up the held handle, then takes @p other's. */
  Port &operator=(Port &&other) noexcept {
    if (this != &other) {
      ju_serial_cleanup(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
      last_fd_ = std::exchange(other.last_fd_, -1);
    }
    return *this;
  }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;
  /** Calls ju_serial_cleanup() on the held handle, if any. */
  ~Port() { ju_serial_cleanup(handle_); }

  /**
   * @param number the port number (see ju_serial_init(): it selects nothing)
   * @param ec set to the outcome
   *
   * ju_serial_init(): chooses the backend and opens the port.
   *
   * @return the opened port with @p ec cleared; or an empty port with @p ec
   *   Errc::not_initialized.
   */
  [[nodiscard]] static Port open(std::int32_t number, std::error_code &ec) noexcept {
    GError *error = nullptr;
    Port port;
    port.handle_ = ju_serial_init(number, &error);
    ec = port.handle_ != nullptr ? std::error_code() : detail::take_error(error);
    return port;
  }

  /** Whether the port holds a handle. */
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  /**
   * @param settings the eight settings
   *
   * Stores every setting in the handle (the seven setters and
   * ju_serial_port_enable()), then applies them with
   * ju_serial_sync_port_settings(). Under the port manager this takes the
   * sync's 3-second pause.
   *
   * @return the empty error code on success; Errc::config_error when the
   *   settings were refused (the port stays usable; a later apply() may try
   *   again); Errc::not_initialized on an empty port.
   */
  [[nodiscard]] std::error_code apply(const Settings &settings) noexcept {
    if (handle_ == nullptr) {
      return make_error_code(Errc::not_initialized);
    }
    GError *error = nullptr;
    const bool ok =
        ju_serial_set_portmode(handle_, static_cast<JUSerialPortmode>(settings.mode), &error) &&
        ju_serial_set_baudrate(handle_, settings.baudrate, &error) &&
        ju_serial_set_databits(handle_, settings.databits, &error) &&
        ju_serial_set_stopbits(handle_, settings.stopbits, &error) &&
        ju_serial_set_parity(handle_, static_cast<JUSerialParity>(settings.parity), &error) &&
        ju_serial_set_bias(handle_, settings.bias, &error) &&
        ju_serial_set_termination(handle_, settings.termination, &error) &&
        ju_serial_port_enable(handle_, settings.enable, &error) &&
        ju_serial_sync_port_settings(handle_, &error);
    return ok ? std::error_code() : detail::take_error(error);
  }

  /**
   * @param ec set to the outcome
   *
   * ju_serial_get_fd(): the descriptor on which to read and write the port's
   * data. Under the port manager every call makes a new connection and hands
   * the previous one over in FdRequest::earlier, also when it fails; the
   * direct backend gives the same descriptor every time and hands nothing
   * over. See "Descriptor ownership" at the top of this header.
   *
   * @return the request's outcome; on failure (@p ec Errc::not_initialized)
   *   FdRequest::fd is empty.
   */
  [[nodiscard]] FdRequest request_fd(std::error_code &ec) noexcept {
    FdRequest request;
    if (handle_ == nullptr) {
      ec = make_error_code(Errc::not_initialized);
      return request;
    }
    GError *error = nullptr;
    const int fd = ju_serial_get_fd(handle_, &error);
    // The handle holds only the number it returned last: a different one
    // returned before is no longer the handle's.
    if (last_fd_ >= 0 && last_fd_ != fd) {
      request.earlier = OwnedFd(last_fd_);
    }
    last_fd_ = fd;
    if (fd < 0) {
      ec = detail::take_error(error);
      return request;
    }
    ec = std::error_code();
    request.fd = BorrowedFd(fd);
    return request;
  }

 private:
  JUSerialPort *handle_ = nullptr;
  int last_fd_ = -1;  // what ju_serial_get_fd() returned last on handle_
};

}  // namespace juserial

namespace std {
/** Lets a juserial::Errc compare with a std::error_code. */
template <>
struct is_error_code_enum<juserial::Errc> : true_type {};
}  // namespace std

#endif /* JUSERIALPORT_HPP */
