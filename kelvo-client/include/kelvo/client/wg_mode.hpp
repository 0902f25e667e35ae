// The relay side of a wg run: the session bring-up, the I/O loop that drives
// the Connection, the downlink routing and the wait for the server-minted
// WireGuard credentials.
//
// Rules of the module:
// - The I/O loop is the only user of the Connection once the bring-up has
//   handed it over; it serves one source at a time, checked from a random
//   start: uplink datagrams, inbound frames, the reorder tick, path-down
//   events, the reconnect tick and the outcomes of the connects in the
//   background (the initial connects still under way at the hand-over, and
//   the reconnect attempts).
// - A path that dies is retried on the reconnect tick, 1 s after its death,
//   then 1, 2, 4, 8, 16 and 30 s after each failed attempt ends (never more).
// - A due attempt connects in the background, at most one per path at a
//   time, while the loop goes on serving its sources: a relay that does not
//   answer never holds up the live paths. The loop takes the attempt's
//   outcome over when it arrives, so only the loop touches the Connection;
//   until then the path takes no packets.
// - A reconnect tick whose attempts have all ended without bringing a path
//   back counts as failed; from RESET_FAILED_TICKS failed ticks in a row with
//   no path alive, the session is reset and every path connected again. A
//   path that the reset cannot connect is retried like a path that died.
// - Downlink packets go by stream id: datagrams to the tunnel's pump,
//   credentials to the bring-up, the rest dropped. Routing never waits on
//   credentials: those nobody has room for are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo/client/config.hpp"
#include "kelvo/client/connection.hpp"
#include "kelvo/client/wg_credentials.hpp"
#include "kelvo/core/types.hpp"

namespace kelvo::client {

inline constexpr std::uint32_t WG_DATA_STREAM = 0;
inline constexpr std::uint32_t WG_CREDENTIALS_STREAM = 0xFFFFFFFF;

inline constexpr std::size_t WG_CHANNEL_CAPACITY = 4096;
inline constexpr std::size_t WG_CREDS_CAPACITY = 4;

inline constexpr std::chrono::milliseconds REORDER_TICK{50};
inline constexpr std::chrono::milliseconds RECONNECT_TICK{500};
inline constexpr std::chrono::seconds RECONNECT_FIRST_DELAY{1};
inline constexpr std::chrono::seconds RECONNECT_MAX_DELAY{30};
inline constexpr std::uint32_t RESET_FAILED_TICKS = 5;

// ---- Bring-up ----------------------------------------------------------------

struct WgSessionConfig {
  ConnectionConfig connection;
  std::vector<RelayEntry> relays;
  std::size_t channel_capacity = WG_CHANNEL_CAPACITY;
};

// The ends the run keeps once the I/O loop owns the Connection.
struct WgSessionEnds {
  Sender<core::PacketBuffer> wg_to_kelvo;
  Receiver<core::PacketBuffer> kelvo_to_wg;
  Receiver<WgCredentialsPayload> wg_creds;
};

// Connects the initial paths, logs the session up and spawns the I/O loop
// with the Connection. Throws the initial connect's error.
asio::awaitable<WgSessionEnds> start_wg_session(WgSessionConfig config);

// The first credentials on `wg_creds`, one already waiting taken even with a
// zero timeout. Throws on time-out and when the channel closes first.
asio::awaitable<WgCredentialsPayload> wait_for_wg_credentials(Receiver<WgCredentialsPayload>& wg_creds,
                                                              std::chrono::seconds timeout);

// The runtime's debug form of a whole-second duration: "30s", "0ns".
std::string duration_debug(std::chrono::seconds d);

// ---- Downlink routing ----------------------------------------------------------

// Called once per packet the session releases, in release order. Waits only
// for room in kelvo_to_wg.
asio::awaitable<void> route_downlink_packet(StreamBuffer packet, const Sender<core::PacketBuffer>& kelvo_to_wg,
                                            const Sender<WgCredentialsPayload>& wg_creds);

// ---- Reconnect schedule ----------------------------------------------------------

using Instant = std::chrono::steady_clock::time_point;

struct ReconnectEntry {
  Instant due;
  std::uint32_t attempt = 1;
  bool operator==(const ReconnectEntry&) const = default;
};

// How a background attempt ended: the path's new sender, or the error text.
struct ReconnectOutcome {
  std::uint8_t path_id = 0;
  std::variant<PathSender, std::string> result;
};

// What the reconnect steps of the loop keep between rounds.
struct ReconnectState {
  std::map<std::uint8_t, ReconnectEntry> schedule;
  std::uint32_t failures = 0;  // consecutive ticks with due attempts and no success

  // An attempt running in the background.
  struct Running {
    std::uint32_t attempt = 1;
    std::uint64_t tick = 0;       // the tick that started it
    bool down_meanwhile = false;  // the path it opened has already ended
  };
  std::map<std::uint8_t, Running> running;
  // The ticks whose attempts have not all ended: how many still run, and
  // whether one brought its path back.
  struct TickAttempts {
    std::size_t running = 0;
    bool success = false;
  };
  std::map<std::uint64_t, TickAttempts> ticks;
  std::uint64_t ticks_started = 0;
  // Where the attempts deliver their outcomes; a session reset replaces it,
  // so the outcomes of the old session's attempts are dropped.
  std::optional<ChannelEnds<ReconnectOutcome>> results;
};

// The wait after failed attempt `attempt` (from 1): 2^min(attempt-1, 5) s, at most 30 s.
std::chrono::seconds reconnect_delay(std::uint32_t attempt);

// The clock and the connect of the loop; tests drive their own.
struct ReconnectDriver {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  PathConnect connect = connect_path;
};

// Called for each path-down event: marks the path dead and schedules its
// first retry RECONNECT_FIRST_DELAY from now. For a path whose attempt is
// still running (the path it opened has ended already), that happens once
// the attempt's outcome is taken over.
void on_path_down(Connection& conn, ReconnectState& state, std::uint8_t path_id, Instant now);

// Called on every reconnect tick: starts the due attempts in the
// background. A tick whose attempts all end at once is settled here.
// True when the session was reset, so the caller takes over the
// Connection's new channels and a new outcome channel.
asio::awaitable<bool> on_reconnect_tick(Connection& conn, ReconnectState& state, const ReconnectDriver& driver);

// Called with the outcome of each background attempt: the path is back, or
// retried after its backoff. Once the last attempt of a tick has ended, the
// tick is settled and may escalate to a session reset; true when it did.
asio::awaitable<bool> on_reconnect_outcome(Connection& conn, ReconnectState& state, const ReconnectDriver& driver,
                                           ReconnectOutcome outcome);

// ---- I/O loop ------------------------------------------------------------------

// Runs for the life of the process; spawned detached by start_wg_session.
asio::awaitable<void> wg_io_loop(Connection conn, Receiver<core::PacketBuffer> wg_to_kelvo,
                                 Receiver<core::InboundFrame> inbound_frames, Receiver<std::uint8_t> path_down_events,
                                 Sender<core::PacketBuffer> kelvo_to_wg, Sender<WgCredentialsPayload> wg_creds,
                                 ReconnectDriver driver = {});

}  // namespace kelvo::client
