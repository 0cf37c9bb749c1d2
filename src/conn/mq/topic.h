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

// Why text cannot be one level of a topic name or routing key; empty when it can. Brokers drop
// the connection on a publish whose topic is not valid UTF-8 or holds a control character
// (C0, DEL, C1) or a noncharacter; '/', '+' and '#' would split a level or make it a wildcard.
std::string LevelFault(std::string_view level);

// Why a whole MQTT topic name would be refused by the broker (empty, longer than 65535 bytes,
// a wildcard, or a character LevelFault refuses); empty when it would not.
std::string TopicNameFault(std::string_view topic);

// The text as an error or log line may show it: bytes of broken UTF-8 as \xNN, control
// characters escaped, in double quotes.
std::string ShowLevel(std::string_view text);

// True when an MQTT topic filter ("+" one level, "#" the rest) matches a topic name.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mq
