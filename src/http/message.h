// The service's own HTTP request and response types. Handlers, guards and the router work
// on these; only the server translation unit knows about Beast. Plain values: not shared
// between threads while one is being changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/event_loop.h"

namespace tunelark::http {

class SpooledBody;

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  // The first value of the name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of the name, or the empty text.
  std::string_view value(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;    // as sent, for example "GET"
  std::string target;    // path and query as sent; an absolute-form target reduced to them
  std::string path;      // the path, percent-decoded
  std::string rawQuery;  // the query after "?", not decoded; empty when there is none
  Headers headers;
  std::string body;
  // Set instead of `body` for the routes whose body the server writes to a file as it
  // arrives: the complete body, on disk.
  std::shared_ptr<SpooledBody> spooledBody;
  std::string remoteAddress;  // peer "ip:port"; IPv6 in brackets, "[::1]:5000"

  // Filled by the router for templated routes, in template order.
  std::vector<std::pair<std::string, std::string>> pathVariables;

  // The value of the path variable, or the empty text when the route has none of that name.
  std::string_view pathVariable(std::string_view name) const;
};

// An open file descriptor, closed by the destructor. A negative descriptor stands for none.
class OpenFile {
 public:
  explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

// A body left on disk: `length` bytes of `file` from `offset`, read in bounded pieces while
// they are written, so that a large file never sits in memory.
struct FileBody {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file =
      std::nullopt;  // when set, the body instead of `body`, which stays empty

  std::uint64_t bodyLength() const { return file ? file->length : body.size(); }
};

using Handler = std::function<Response(const Request&)>;

// What the service decides for a request without blocking: the answer, when one is at hand
// (a redirect, a 404), the work that makes it, to run where blocking is allowed, or a wait on
// the I/O thread that does not block it (a read on the loop's own cache connection).
using Work = std::function<Response()>;
// What a request that waited on its I/O thread resumes with: its answer, or the work that
// makes it after all.
using Outcome = std::variant<Response, Work>;
using Resume = std::function<void(Outcome)>;
struct Deferred {
  // Started on the request's I/O thread with that thread's loop; calls `resume` once, on the
  // same thread. A resume that is never called ends the connection.
  std::function<void(EventLoop& loop, Resume resume)> start;
};
using Dispatch = std::variant<Response, Work, Deferred>;

// What the head of a request decides before its body is read, in the same three ways: nothing
// (the body is read and the request served as usual) or the answer it gets instead, after which
// the connection is closed; the work that decides, to run where blocking is allowed (a look-up
// in the database); or a wait on the I/O thread that does not block it.
using HeadAnswer = std::optional<Response>;
using HeadWork = std::function<HeadAnswer()>;
using HeadOutcome = std::variant<HeadAnswer, HeadWork>;
struct HeadWait {
  // Started on the request's I/O thread with that thread's loop; calls `decided` once, on the
  // same thread. A wait that never calls it is answered 500.
  std::function<void(EventLoop& loop, std::function<void(HeadOutcome)> decided)> start;
};
using HeadVerdict = std::variant<HeadAnswer, HeadWork, HeadWait>;

}  // namespace tunelark::http
