#include "model.h"

#include "juserial-rules.h"
#include "params.h"

#include <cctype>

namespace model {

namespace {

// Plays the client's side: logs each call and says how it fails.
class Client {
 public:
  explicit Client(Fault fault) : fault_(fault) {}
  VelmoFault call(std::vector<Call> &log, VelmoOp op, Text name = std::nullopt,
                  Text value = std::nullopt) {
    // Filled in place: GCC 12 sees a moved-from empty optional<string> in
    // a braced temporary as maybe-uninitialized.
    Call &entry = log.emplace_back();
    entry.op = op;
    entry.name = std::move(name);
    entry.value = std::move(value);
    return ++count_ == fault_.n ? fault_.kind : VELMO_FAULT_NONE;
  }

 private:
  Fault fault_;
  unsigned count_ = 0;
};

bool sets_flag(VelmoFault f) { return f == VELMO_FAULT_FLAG || f == VELMO_FAULT_VALUE_FLAG; }

// What a velmo_param_get returns under a fault: FLAG and NO_VALUE give
// nothing, VALUE_FLAG a value even for an absent parameter ("").
Text get_result(const Store &store, const std::string &name, VelmoFault f) {
  if (f == VELMO_FAULT_FLAG || f == VELMO_FAULT_NO_VALUE) {
    return std::nullopt;
  }
  const auto it = store.find(name);
  if (it != store.end()) {
    return it->second;
  }
  return f == VELMO_FAULT_VALUE_FLAG ? Text("") : std::nullopt;
}

// A write takes effect unless it fails outright or silently.
void apply_set(Store &store, const std::string &name, const std::string &value, VelmoFault f) {
  if (f == VELMO_FAULT_NONE || f == VELMO_FAULT_VALUE_FLAG) {
    store[name] = value;
  }
}

}  // namespace

std::string describe(const Call &call) {
  static const char *const ops[] = {"any",  "reset", "get",   "set",
                                    "open", "read",  "close", "commit"};
  std::string out = ops[call.op];
  out += "(" + call.name.value_or("NULL");
  if (call.value) {
    out += ", " + *call.value;
  }
  return out + ")";
}

std::string describe(const std::vector<Call> &calls) {
  std::string out;
  for (const Call &call : calls) {
    out += describe(call) + "\n";
  }
  return out;
}

std::array<std::string, kRows> names(const std::string &group) {
  std::array<std::string, kRows> out;
  for (int i = 0; i < kRows; ++i) {
    out[i] = params::name(i, group);
  }
  return out;
}

InitOutcome init(const Store &store, bool group_present, Fault fault) {
  InitOutcome out;
  out.store = store;
  Client client(fault);
  std::vector<Call> &log = out.calls;

  // The probe: reset, open, read only while the flag is clear, close always.
  client.call(log, VELMO_OP_OPTIONS_RESET);  // the record starts zeroed anyway
  VelmoFault f = client.call(log, VELMO_OP_GROUP_OPEN, std::string(kPortManagerGroup));
  const bool context = f != VELMO_FAULT_FLAG && f != VELMO_FAULT_NO_VALUE;
  bool flag = sets_flag(f) || (f == VELMO_FAULT_NONE && !group_present);
  const Text context_name = context ? Text(kPortManagerGroup) : std::nullopt;
  if (!flag) {
    f = client.call(log, VELMO_OP_GROUP_READ, context_name);
    // A read on no context fails; NO_VALUE does nothing and leaves the flag.
    flag = sets_flag(f) || (f == VELMO_FAULT_NONE && !context);
  }
  client.call(log, VELMO_OP_GROUP_CLOSE, context_name);
  out.port_manager = !flag;
  if (!out.port_manager) {
    return out;
  }

  // The binding: one record and flag for every presence query, write and read.
  client.call(log, VELMO_OP_OPTIONS_RESET);
  for (int row = 0; row < kRows; ++row) {
    const params::Row &rule = params::kTable[row];
    const char *tmpl = rule.tmpl;
    std::string name;
    if (ju_internal::param_name_needs_group(tmpl)) {
      // The port group, asked afresh with a record and flag of its own.
      client.call(log, VELMO_OP_OPTIONS_RESET);
      f = client.call(log, VELMO_OP_PARAM_GET, std::string(kGroupKey));
      const Text group = get_result(out.store, kGroupKey, f);
      if (!group || sets_flag(f)) {
        break;  // no name: the binding stops
      }
      name = params::name(row, *group);
    } else {
      name = params::name(row, "");
    }
    out.names[row] = name;
    f = client.call(log, VELMO_OP_PARAM_GET, name);
    if (!get_result(out.store, name, f)) {
      continue;  // absent: no value; the flag is not looked at
    }
    if (rule.forced != nullptr) {
      out.values[row] = std::string(rule.forced);
      f = client.call(log, VELMO_OP_PARAM_SET, name, std::string(rule.forced));
      apply_set(out.store, name, rule.forced, f);
    } else {
      f = client.call(log, VELMO_OP_PARAM_GET, name);
      out.values[row] = get_result(out.store, name, f);
    }
    if (sets_flag(f)) {
      break;
    }
  }
  return out;
}

SyncOutcome sync(const std::array<Text, kRows> &names, const Store &store,
                 const SettingTexts &texts, Fault fault) {
  SyncOutcome out;
  out.store = store;
  Client client(fault);
  std::vector<Call> &log = out.calls;
  client.call(log, VELMO_OP_OPTIONS_RESET);
  for (int row = 0; row < kRows; ++row) {
    if (!params::kTable[row].carries_setting) {
      continue;
    }
    if (!names[row]) {
      return out;  // the binding stopped before this row: -10, nothing asked
    }
    VelmoFault f = client.call(log, VELMO_OP_PARAM_GET, names[row]);
    if (!get_result(out.store, *names[row], f)) {
      continue;  // not there: not written
    }
    const std::string &text = texts.at(row);
    f = client.call(log, VELMO_OP_PARAM_SET, names[row], text);
    apply_set(out.store, *names[row], text, f);
    if (sets_flag(f)) {
      return out;
    }
  }
  const VelmoFault f = client.call(log, VELMO_OP_COMMIT);
  out.committed = f == VELMO_FAULT_NONE || f == VELMO_FAULT_VALUE_FLAG;
  out.ok = !sets_flag(f);  // a commit that silently did nothing looks fine
  out.paused = out.ok;
  return out;
}

int listener_port(const Text &text) {
  if (!text) {
    return -1;
  }
  const std::string &s = *text;
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > 65535) {
      return -1;  // too large as it stands, however it goes on
    }
  }
  if (negative) {
    value = -value;
  }
  return value >= 1 && value <= 65535 ? static_cast<int>(value) : -1;
}

}  // namespace model
