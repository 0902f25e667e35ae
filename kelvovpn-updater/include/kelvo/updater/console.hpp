// Every line the updater reports goes to the console and to a log file that
// outlives the run; `append_log` writes the log alone.
//
// The log file is decided on every call: "updater.log" in the folder
// "KelvoVPN" under LOCALAPPDATA when that is set and valid UTF-8, otherwise
// "kelvovpn-updater.log" in the system's temporary directory. Each call opens
// it for appending (created when missing), writes the message and a line
// feed, and closes it; nothing is ever truncated or removed.
//
// Text from outside that goes into a line (manifest fields, paths, servers'
// words, the causes of an error) is shown as `log::outside_text` shows it:
// control characters escaped and its length bounded, so that every event
// stays one line and no one else's text can pass for the updater's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo/common/error.hpp"

namespace kelvo::updater {

std::filesystem::path log_file_path();

// The message and a line feed on standard output (flushed, a failure to write
// or flush ignored), then `append_log`; throws what `append_log` throws.
void say(std::string_view message);

// Throws "open log {path}" with the system's error when the file cannot be
// opened, and the system's error alone when the write fails.
void append_log(std::string_view message);

// The error and its causes, outermost first, joined by ": ", each one shown
// as outside text.
std::string error_line(const Error& error);

}  // namespace kelvo::updater
