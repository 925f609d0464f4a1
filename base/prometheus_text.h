// Pieces of the Prometheus text exposition format (version 0.0.4) for the metric families
// that render themselves: the header of a family, one sample, a label.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tablebot::base::prometheus {

// "# HELP name help" and "# TYPE name type".
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help);
// "name{labels} value"; `labels` is "" or a whole "{...}".
void Sample(std::string& out, std::string_view name, int64_t value, std::string_view labels = {});
void SampleReal(std::string& out, std::string_view name, double value,
                std::string_view labels = {});
// name="value" with the value's backslashes, quotes and line breaks escaped.
std::string Label(std::string_view name, std::string_view value);
// The shortest text that reads back as `value`.
std::string RealText(double value);

}  // namespace tablebot::base::prometheus
