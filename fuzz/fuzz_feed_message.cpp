// The table server's pushes reach DecodeFeedMessage as they arrive on the socket: any
// byte string must give a record, never a crash, a throw or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feed/feed_message.h"

namespace feed = tablebot::feed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  feed::DecodeFeedMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
