// The messages between the window host and its extension inside the page's web process. Channel
// bytes wait in a ring of memory that both map; a delivery names where they are.
#pragma once

namespace quillora::webext {

// page -> host, when the main frame gets a new document: (document id, whether the ring is mapped).
inline constexpr char kDocumentMessage[] = "quillora.document";
inline constexpr char kDocumentType[] = "(tb)";

// host -> page: the ring's size, its read-only descriptor in the message's descriptor list. The
// page answers whether it could map it; until it could, every message travels inline.
inline constexpr char kRingMessage[] = "quillora.ring";
inline constexpr char kRingType[] = "t";
inline constexpr char kRingAnswerType[] = "b";

// host -> page: (document id, [(the page's channel number, ring offset, ring length, answer
// length, answer offset, bytes)]). A message is in the ring when its ring length is not 0, else it
// is the bytes themselves. A piece of a command's byte answer names the whole answer's length and
// its own place in it (both 0 for a channel message): the page fills one array with the pieces and
// hands on only the whole. The page answers once it has handed every message on.
inline constexpr char kChannelsMessage[] = "quillora.channels";
inline constexpr char kChannelsType[] = "(ta(tttttay))";
inline constexpr char kChannelsListType[] = "a(tttttay)";
inline constexpr char kChannelMessageType[] = "(tttttay)";

// The page's receiver, defined by the bridge module: (channel number, Uint8Array).
inline constexpr char kReceiver[] = "__quilloraChannels";

}  // namespace quillora::webext
