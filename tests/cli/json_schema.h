/*
 * Walks a schema and a JSON value side by side and collects each mismatch as a line of text. The
 * public Check starts at the schema's root with an empty path; the private one calls itself for
 * references, array items, object fields and combined parts, adding to the same list and extending
 * the path only when it goes down into the value. Failing an if condition is no mismatch, so that
 * one is tried with a list of its own.
 */
#pragma once
// Checks a JSON value against the part of JSON Schema (draft 2020-12) that
// docs/events.schema.json uses: type, const, enum, required, properties,
// additionalProperties, items, minItems, maxItems, minimum, maximum,
// minLength, pattern, allOf, if/then and local $ref. A keyword the checker
// does not know is an error of the schema, so that the file cannot silently
// say more than is checked.

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tarnoset::test {

// Keeps its own copy of the schema and does not change after construction, so one checker can
// serve many values.
class SchemaChecker {
 public:
  explicit SchemaChecker(nlohmann::json schema) : root_(std::move(schema)) {}

  // The problems of `value`, one line each; empty when it conforms.
  std::vector<std::string> Check(const nlohmann::json& value) const {
    std::vector<std::string> problems;
    Check(root_, value, "", problems);
    return problems;
  }

 private:
  // Goes by how the number is stored: 1 is both integer and number, 1.0 only number. An unknown
  // type name matches nothing and so shows up as a problem.
  static bool HasType(const nlohmann::json& v, const std::string& type) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_number_integer();
    if (type == "number") return v.is_number();
    if (type == "boolean") return v.is_boolean();
    if (type == "null") return v.is_null();
    return false;
  }

  // Returns a reference into root_, or to a static null when the target is not found; both outlive
  // the call. Only names directly under $defs are found. The const operator[] needs an existing
  // key, so the name is looked up with contains first, and a schema using such references must
  // have $defs.
  const nlohmann::json& Resolve(const std::string& ref) const {
    static const std::string prefix = "#/$defs/";
    static const nlohmann::json none;
    if (ref.rfind(prefix, 0) != 0 || !root_["$defs"].contains(ref.substr(prefix.size()))) return none;
    return root_["$defs"][ref.substr(prefix.size())];
  }

  void Check(const nlohmann::json& s, const nlohmann::json& v, const std::string& at,
             std::vector<std::string>& out) const {
    // Titles, descriptions and the like are listed to be accepted, though nothing is checked for
    // them.
    static const std::set<std::string> kKnown = {"$schema",
                                                 "$id",
                                                 "title",
                                                 "description",
                                                 "$defs",
                                                 "type",
                                                 "const",
                                                 "enum",
                                                 "required",
                                                 "properties",
                                                 "additionalProperties",
                                                 "items",
                                                 "minItems",
                                                 "maxItems",
                                                 "minimum",
                                                 "maximum",
                                                 "minLength",
                                                 "pattern",
                                                 "allOf",
                                                 "if",
                                                 "then",
                                                 "$ref"};
    const std::string where = at.empty() ? "/" : at;
    // The schema passed in must be an object: key() throws for a bare true or false, which is why
    // additionalProperties handles its boolean form itself.
    for (auto it = s.begin(); it != s.end(); ++it) {
      if (kKnown.count(it.key()) == 0) out.push_back("schema keyword not checked: " + it.key());
    }
    // Does not return afterwards: keywords next to a $ref apply as well.
    if (s.contains("$ref")) {
      const nlohmann::json& target = Resolve(s["$ref"]);
      if (target.is_null())
        out.push_back("unresolved $ref " + s["$ref"].dump());
      else
        Check(target, v, at, out);
    }
    if (s.contains("type")) {
      bool ok = false;
      if (s["type"].is_array()) {
        // With a list of types, one match is enough.
        for (const auto& t : s["type"]) ok = ok || HasType(v, t);
      } else {
        ok = HasType(v, s["type"]);
      }
      // Stops here, since the remaining checks would only add follow-on messages for a value of
      // the wrong type.
      if (!ok) {
        out.push_back(where + ": " + v.dump() + " is not of type " + s["type"].dump());
        return;
      }
    }
    if (s.contains("const") && v != s["const"]) out.push_back(where + ": " + v.dump() + " is not " + s["const"].dump());
    if (s.contains("enum")) {
      bool found = false;
      for (const auto& e : s["enum"]) found = found || e == v;
      if (!found) out.push_back(where + ": " + v.dump() + " is none of " + s["enum"].dump());
    }
    if (v.is_number()) {
      // Both limits are inclusive: with minimum 0, 0 passes and -1 is too small.
      if (s.contains("minimum") && v.get<double>() < s["minimum"].get<double>()) out.push_back(where + ": too small");
      if (s.contains("maximum") && v.get<double>() > s["maximum"].get<double>()) out.push_back(where + ": too large");
    }
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      // size() counts UTF-8 bytes, so "请" counts as 3.
      if (s.contains("minLength") && text.size() < s["minLength"].get<size_t>()) out.push_back(where + ": too short");
      // regex_search accepts a match anywhere: "EC" is found in "XECY". A pattern for the whole
      // text needs ^ and $.
      if (s.contains("pattern") && !std::regex_search(text, std::regex(s["pattern"].get<std::string>()))) {
        out.push_back(where + ": " + v.dump() + " does not match " + s["pattern"].dump());
      }
    }
    if (v.is_array()) {
      if (s.contains("minItems") && v.size() < s["minItems"].get<size_t>()) out.push_back(where + ": too few items");
      if (s.contains("maxItems") && v.size() > s["maxItems"].get<size_t>()) out.push_back(where + ": too many items");
      if (s.contains("items")) {
        // Adds the index to the path, so the second entry of /bad_blocks is reported as
        // /bad_blocks/1.
        for (size_t i = 0; i < v.size(); ++i) Check(s["items"], v[i], at + "/" + std::to_string(i), out);
      }
    }
    if (v.is_object()) {
      if (s.contains("required")) {
        for (const auto& name : s["required"]) {
          if (!v.contains(name)) out.push_back(where + ": lacks " + name.get<std::string>());
        }
      }
      // The empty default lets the loop below treat a schema without properties like one that
      // declares none.
      const nlohmann::json props = s.value("properties", nlohmann::json::object());
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (props.contains(it.key())) {
          Check(props[it.key()], it.value(), at + "/" + it.key(), out);
        } else if (s.contains("additionalProperties")) {
          // Only names in this schema's own properties count as declared; those brought in by $ref
          // or allOf do not. Without additionalProperties, undeclared fields pass.
          const nlohmann::json& extra = s["additionalProperties"];
          if (extra.is_boolean() && !extra.get<bool>()) out.push_back(where + ": undocumented field " + it.key());
          if (extra.is_object()) Check(extra, it.value(), at + "/" + it.key(), out);
        }
      }
    }
    if (s.contains("allOf")) {
      for (const auto& part : s["allOf"]) Check(part, v, at, out);
    }
    if (s.contains("if")) {
      std::vector<std::string> ifProblems;
      Check(s["if"], v, at, ifProblems);
      // If the condition asks for event "result", a "status" object fills ifProblems and then is
      // passed over. A condition on properties alone also holds when the field is absent.
      if (ifProblems.empty() && s.contains("then")) Check(s["then"], v, at, out);
    }
  }

  // Kept whole because references at any depth are looked up from the root.
  nlohmann::json root_;
};

}  // namespace tarnoset::test
