#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "gun.pb.h"

// Wire form and log form of the gun-link message. Any thread.
namespace brevakt::gunlink {

// Decodes one datagram into msg (cleared first; the caller's message is reused, as the loop
// decodes every datagram). Fields the schema does not declare are kept and written again by
// Encode.
common::Status Decode(std::string_view bytes, Msg& msg);

// The wire form of msg.
common::Result<std::string> Encode(const Msg& msg);
// The same into out, replaced whole; out's storage is kept, for a caller that encodes often.
common::Status EncodeInto(const Msg& msg, std::string& out);

// The codec's one-line text form, for log lines.
std::string TextForm(const Msg& msg);

// Enumeration values by name, or by number when outside the declared values.
std::string VerName(int value);
std::string TypeName(int value);
std::string ModeName(int value);
std::string PktName(int value);

// Sends protobuf's own diagnostics (such as one line per string field with invalid UTF-8, which
// any host could provoke with every datagram) to the program's log at debug level instead of
// standard error. The entry calls it once at start, before the gun link serves.
void routeProtobufLog();

}  // namespace brevakt::gunlink
