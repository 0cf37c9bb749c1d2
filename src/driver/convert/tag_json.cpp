/*
 * Binds a tag's JSON object into a Tag key by key and reports a failure with the dotted path of
 * its key. BindTag writes the plain members straight into the caller's tag, then fills local
 * copies of the tagValue and range records and stores each one only after all its keys have bound.
 * A failed record thus leaves the tag's previous one whole, while members bound before it keep
 * their new values.
 */
#include "driver/convert/tag_json.h"

#include <initializer_list>

namespace driver::convert {

namespace json = utils::json;

namespace {

// Qualifies the key a nested binding failed on with the path of its record.
utils::Status InPath(utils::Status st, std::string_view path, std::string_view key) {
  if (!st || path.empty()) return st;
  std::string text = st->Text();
  const std::string from = "field \"" + std::string(key) + "\"";
  // With path "tagValue." and key "minRaw", field "minRaw" becomes field "tagValue.minRaw". A text
  // that does not name the key in this form keeps its wording.
  if (auto p = text.find(from); p != std::string::npos) {
    text.replace(p, from.size(), "field \"" + std::string(path) + std::string(key) + "\"");
  }
  return utils::Error(std::move(text));
}

// The braced list is evaluated in full before the call, left to right, so later keys are still
// bound when an earlier one fails; the first error in list order is returned.
utils::Status First(std::initializer_list<utils::Status> all) {
  for (const auto& st : all) {
    if (st) return st;
  }
  return {};
}

template <class T>
utils::Status Field(const json::Json& obj, std::string_view path, std::string_view key, T& out) {
  return InPath(json::Bind(obj, key, out), path, key);
}

// The member under key when it is a JSON object; a null or absent one is left alone.
utils::Result<const json::Json*> Object(const json::Json& obj, std::string_view path,
                                        std::string_view key, std::string_view type) {
  const json::Json* v = json::Find(obj, key);
  // A null pointer in a successful result tells BindTag to skip the record.
  if (v == nullptr || v->is_null()) return static_cast<const json::Json*>(nullptr);
  if (!v->is_object()) return *InPath(json::MismatchError(key, *v, type), path, key);
  return v;
}

utils::Status BindCondition(const json::Json& obj, std::string_view path, RangeCondition& c) {
  return First({Field(obj, path, "mode", c.Mode), Field(obj, path, "condition", c.Condition),
                Field(obj, path, "minValue", c.MinValue), Field(obj, path, "maxValue", c.MaxValue),
                Field(obj, path, "value", c.Value),
                Field(obj, path, "defaultCondition", c.DefaultCondition),
                Field(obj, path, "invalidType", c.InvalidType)});
}

utils::Status BindRange(const json::Json& obj, Range& r) {
  constexpr std::string_view path = "range.";
  if (auto st =
          First({Field(obj, path, "method", r.Method), Field(obj, path, "minValue", r.MinValue),
                 Field(obj, path, "maxValue", r.MaxValue), Field(obj, path, "active", r.Active),
                 Field(obj, path, "fixedValue", r.FixedValue),
                 Field(obj, path, "invalidAction", r.InvalidAction)})) {
    return st;
  }
  // A null list clears the conditions; an absent one leaves them.
  if (const json::Json* list = json::Find(obj, "conditions"); list != nullptr && list->is_null()) {
    r.Conditions.clear();
    return {};
  }
  // The callback gives element errors their full path. The outer InPath looks for the quoted key
  // "conditions" alone, so field "range.conditions.mode" does not match and is not prefixed twice.
  return InPath(
      json::BindRecords(obj, "conditions", "[]RangeCondition", "RangeCondition", r.Conditions,
                        [](const json::Json& e, RangeCondition& c) {
                          return BindCondition(e, "range.conditions.", c);
                        }),
      path, "conditions");
}

}  // namespace

// Bind before the tag first conditions a value: tag.Compiled is not reset here, so rules already
// compiled would stay in use.
utils::Status BindTag(const json::Json& obj, Tag& tag) {
  if (!obj.is_object()) return json::MismatchError("", obj, "Tag");
  if (auto st = First({Field(obj, "", "id", tag.ID), Field(obj, "", "name", tag.Name),
                       Field(obj, "", "fixed", tag.Fixed), Field(obj, "", "mod", tag.Mod)})) {
    return st;
  }
  auto tv = Object(obj, "", "tagValue", "TagValue");
  if (!tv.ok()) return tv.error();
  if (*tv != nullptr) {
    // Starting from the current record merges a partial object: with MinRaw 0 set, an object
    // holding only maxRaw 100 gives 0 to 100.
    TagValue v = tag.TagValue.value_or(TagValue{});
    constexpr std::string_view path = "tagValue.";
    if (auto st = First(
            {Field(**tv, path, "minValue", v.MinValue), Field(**tv, path, "maxValue", v.MaxValue),
             Field(**tv, path, "minRaw", v.MinRaw), Field(**tv, path, "maxRaw", v.MaxRaw)})) {
      return st;
    }
    tag.TagValue = v;
  }
  auto range = Object(obj, "", "range", "Range");
  if (!range.ok()) return range.error();
  if (*range != nullptr) {
    Range r = tag.Range.value_or(Range{});
    if (auto st = BindRange(**range, r)) return st;
    tag.Range = std::move(r);
  }
  return {};
}

}  // namespace driver::convert
