// The result photos: which [media] key holds the photo of which result. A result's pattern
// is the names of its sides as announced, each followed by a blank ("庄 庄对 "); a lucky 6
// won on three cards has a photo of its own, its pattern ending in "|3". Pure data.
#pragma once

#include <vector>

namespace tablebot::core {

// One photo key of [media] and the result pattern it stands for.
struct PhotoKey {
  const char* key;      // e.g. "photo_banker_banker_pair"
  const char* pattern;  // e.g. "庄 庄对 "; lucky-6 three-card photos end in "|3"
};

// Every result the table can show, once each.
const std::vector<PhotoKey>& PhotoKeys();

}  // namespace tablebot::core
