// Topic helpers shared by the MQTT and AMQP clients.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mq {

// The parts joined with sep, unchanged ("data","p1" -> "data/p1").
std::string JoinTopic(const std::vector<std::string>& parts, char sep);

// Bounded split: n > 0 gives at most n parts, the last holding the unsplit remainder; 0 gives
// an empty list; n < 0 splits at every separator. An empty text gives one empty part.
std::vector<std::string> SplitN(std::string_view s, char sep, int n);

// True when an MQTT topic filter ("+" one level, "#" the rest) matches a topic name.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mq
