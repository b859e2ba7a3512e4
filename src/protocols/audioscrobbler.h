// The Audioscrobbler 1.2 submission protocol (mpdscribble, mpdcron, qtscrob, Quod Libet and
// other older players), under /apis/audioscrobbler/: the handshake (GET ?hs=true&p=1.2&c&v&u
// &t&a, with a = md5(md5(password) + t) and the user's ingest token as the password), then
// form POSTs to the now-playing and submission addresses that the handshake names. Answers
// are plain text lines, each ending in "\n", in the protocol's words. Stateless apart from
// the backend; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "http/message.h"
#include "protocols/client_backend.h"
#include "protocols/session_keys.h"

namespace tunelark::protocols {

inline constexpr std::string_view kAudioscrobblerRoot = "/apis/audioscrobbler";
inline constexpr std::string_view kSourceAudioscrobbler = "audioscrobbler";
inline constexpr size_t kMaxAudioscrobblerSubmissions = 50;
// How far the handshake's time may stand from ours.
inline constexpr std::int64_t kHandshakeClockSkew = 3600;

struct AudioscrobblerServices {
  ClientBackend& backend;
  const SessionKeys& sessions;
  std::function<std::string(const http::Request&)> addressOf;
  // The time the handshake and the submissions' times are checked against.
  const WallClock& clock;
  // The service's public address (TUNELARK_DOMAIN), where the handshake sends the client;
  // empty: the host the client reached us by.
  std::string publicAddress = {};
};

// Answers every request under kAudioscrobblerRoot.
http::Response handleAudioscrobbler(const AudioscrobblerServices& services,
                                    const http::Request& request);

}  // namespace tunelark::protocols
