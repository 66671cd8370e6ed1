/*
 * Turns datagrams into KrpcMessage values and back. DecodeKrpc parses the bencoded dictionary,
 * reads the transaction ID, then branches on the one-letter type and lets small readers pull out
 * the fields that type needs; a missing required field ends it with a short reason. EncodeKrpc
 * writes the text directly, without building a tree, so the order of its appends is the key order
 * on the wire. Nothing is kept between calls.
 */
#include "dht/KrpcMessage.h"

#include <string_view>

#include "meta/Bencode.h"

namespace dht {

namespace {

constexpr char kVersion[] = "BR\x01\x02";

bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// Null both for a missing key and for a value of another type, so callers need one test.
const CBencNode* StringEntry(const CBencNode& dict, std::string_view key) {
  const CBencNode* node = dict.Find(key);
  return node && node->IsString() ? node : nullptr;
}

bool ReadId(const CBencNode& dict, std::string_view key, DhtId& id) {
  const CBencNode* node = StringEntry(dict, key);
  return node && IdFromBytes(node->GetBytes(), id);
}

// Cuts the string into entries of 26 bytes, 20 for the ID and 6 for the endpoint. A string of 60
// bytes gives two nodes and its last 8 bytes are dropped. A missing list is no error, and the
// endpoints are not checked for usability here.
void ReadNodes(const CBencNode& dict, KrpcMessage& message) {
  const CBencNode* node = StringEntry(dict, "nodes");
  if (!node) return;
  std::string_view bytes = node->GetBytes();
  for (size_t at = 0; at + 26 <= bytes.size() && message.nodes.size() < KrpcMessage::kMaxNodes; at += 26) {
    NodeInfo info;
    IdFromBytes(bytes.substr(at, 20), info.id);
    ParseCompactEndpoint(bytes.substr(at + 20, 6), info.endpoint);
    message.nodes.push_back(info);
  }
}

void ReadValues(const CBencNode& dict, KrpcMessage& message) {
  const CBencNode* list = dict.Find("values");
  if (!list || !list->IsList()) return;
  // Entries that are not 6-byte strings are skipped without failing the message, and they do not
  // count towards kMaxValues.
  for (size_t i = 0; i < list->GetCount() && message.values.size() < KrpcMessage::kMaxValues; ++i) {
    const CBencNode* value = list->GetChild(i);
    Endpoint peer;
    if (value && value->IsString() && ParseCompactEndpoint(value->GetBytes(), peer)) message.values.push_back(peer);
  }
}

// A missing token passes and leaves message.token empty; only a wrong type or an overlong token
// fails. A caller that requires a token must also test for empty.
bool ReadToken(const CBencNode& dict, KrpcMessage& message) {
  const CBencNode* token = dict.Find("token");
  if (!token) return true;
  if (!token->IsString() || token->GetBytes().size() > KrpcMessage::kMaxToken) return false;
  message.token = std::string(token->GetBytes());
  return true;
}

// A bencoded string or integer, appended.
void PutString(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes.data(), bytes.size());
}
void PutInt(std::string& out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}

} // namespace

const char* MethodName(KrpcMessage::Method method) {
  switch (method) {
    case KrpcMessage::Method::Ping: return "ping";
    case KrpcMessage::Method::FindNode: return "find_node";
    case KrpcMessage::Method::GetPeers: return "get_peers";
    case KrpcMessage::Method::AnnouncePeer: return "announce_peer";
    default: return "";
  }
}

// Sets no limit of its own, so the caller bounds the list; ReadNodes takes at most kMaxNodes
// entries from what it is sent.
std::string CompactNodes(const std::vector<NodeInfo>& nodes) {
  std::string out;
  out.reserve(nodes.size() * 26);
  for (const NodeInfo& n : nodes) {
    out.append(IdBytes(n.id));
    out += CompactEndpoint(n.endpoint);
  }
  return out;
}

bool DecodeKrpc(const void* data, size_t length, KrpcMessage& message, std::string* why) {
  // Clears whatever an earlier datagram left. After a failure the message holds what was read up
  // to that point, so the transaction can be set although the result is false.
  message = KrpcMessage();
  if (length == 0 || length > KrpcMessage::kMaxDatagram) return Fail(why, "size");
  std::unique_ptr<CBencNode> root = CBencNode::Decode(data, length);
  if (!root || !root->IsDict()) return Fail(why, "not a dictionary");

  const CBencNode* t = StringEntry(*root, "t");
  if (!t || t->GetBytes().size() > KrpcMessage::kMaxTransaction) return Fail(why, "transaction");
  message.transaction = std::string(t->GetBytes());
  // The version is optional: one longer than 16 bytes is ignored and the message still decodes.
  if (const CBencNode* v = StringEntry(*root, "v"); v && v->GetBytes().size() <= 16)
    message.version = std::string(v->GetBytes());

  const CBencNode* y = StringEntry(*root, "y");
  if (!y || y->GetBytes().size() != 1) return Fail(why, "type");
  switch (y->GetBytes()[0]) {
    case 'q': {
      message.kind = KrpcMessage::Kind::Query;
      const CBencNode* q = StringEntry(*root, "q");
      const CBencNode* a = root->Find("a");
      if (!q || !a || !a->IsDict()) return Fail(why, "query without method or arguments");
      if (!ReadId(*a, "id", message.id)) return Fail(why, "query without node ID");
      std::string_view name = q->GetBytes();
      if (name == "ping") {
        message.method = KrpcMessage::Method::Ping;
      } else if (name == "find_node") {
        message.method = KrpcMessage::Method::FindNode;
        if (!ReadId(*a, "target", message.target)) return Fail(why, "find_node without target");
      } else if (name == "get_peers") {
        message.method = KrpcMessage::Method::GetPeers;
        if (!ReadId(*a, "info_hash", message.target)) return Fail(why, "get_peers without info_hash");
      } else if (name == "announce_peer") {
        message.method = KrpcMessage::Method::AnnouncePeer;
        if (!ReadId(*a, "info_hash", message.target)) return Fail(why, "announce_peer without info_hash");
        const CBencNode* implied = a->Find("implied_port");
        message.impliedPort = implied && implied->IsInteger() && implied->GetValue() != 0;
        const CBencNode* port = a->Find("port");
        // A port outside 1 to 65535 counts as missing, which is accepted only with implied_port.
        // With implied_port 1 and port 70000 the message decodes and port stays 0, so impliedPort
        // must be looked at before port is used.
        if (port && port->IsInteger() && port->GetValue() > 0 && port->GetValue() <= 65535)
          message.port = static_cast<uint16_t>(port->GetValue());
        else if (!message.impliedPort)
          return Fail(why, "announce_peer without port");
        if (!ReadToken(*a, message) || message.token.empty()) return Fail(why, "announce_peer without token");
      } else {
        message.method = KrpcMessage::Method::Unknown;
      }
      return true;
    }
    case 'r': {
      message.kind = KrpcMessage::Kind::Response;
      const CBencNode* r = root->Find("r");
      if (!r || !r->IsDict()) return Fail(why, "response without values");
      if (!ReadId(*r, "id", message.id)) return Fail(why, "response without node ID");
      if (!ReadToken(*r, message)) return Fail(why, "token");
      ReadNodes(*r, message);
      ReadValues(*r, message);
      return true;
    }
    case 'e': {
      message.kind = KrpcMessage::Kind::Error;
      const CBencNode* e = root->Find("e");
      // The count is checked first because both children are dereferenced below without a null
      // test.
      if (!e || !e->IsList() || e->GetCount() < 2) return Fail(why, "error without code");
      const CBencNode* code = e->GetChild(0);
      const CBencNode* text = e->GetChild(1);
      if (!code->IsInteger() || !text->IsString()) return Fail(why, "error without code");
      // The range is tested before narrowing to int: 204 stays 204, while -5 or 100000 becomes 0.
      message.errorCode = static_cast<int>(code->GetValue() > 0 && code->GetValue() < 100000 ? code->GetValue() : 0);
      message.errorText = std::string(text->GetBytes().substr(0, 200));
      return true;
    }
    default:
      return Fail(why, "type");
  }
}

std::string EncodeKrpc(const KrpcMessage& m) {
  std::string out = "d";
  switch (m.kind) {
    case KrpcMessage::Kind::Query: {
      // Opens the argument dictionary. The tests on the method are split up so that the keys come
      // out sorted: id, implied_port, info_hash, port, target, token. A new argument has to go in
      // at its sorted place.
      out += "1:ad";
      PutString(out, "id");
      PutString(out, IdBytes(m.id));
      if (m.method == KrpcMessage::Method::AnnouncePeer) {
        PutString(out, "implied_port");
        PutInt(out, m.impliedPort ? 1 : 0);
      }
      if (m.method == KrpcMessage::Method::GetPeers || m.method == KrpcMessage::Method::AnnouncePeer) {
        PutString(out, "info_hash");
        PutString(out, IdBytes(m.target));
      }
      if (m.method == KrpcMessage::Method::AnnouncePeer) {
        PutString(out, "port");
        PutInt(out, m.port);
      }
      if (m.method == KrpcMessage::Method::FindNode) {
        PutString(out, "target");
        PutString(out, IdBytes(m.target));
      }
      if (m.method == KrpcMessage::Method::AnnouncePeer) {
        PutString(out, "token");
        PutString(out, m.token);
      }
      // The e closes the arguments before the method name. A ping thus reads 1:ad2:id20:, the 20
      // ID bytes, then e1:q4:ping.
      out += "e1:q";
      PutString(out, MethodName(m.method));
      break;
    }
    case KrpcMessage::Kind::Response: {
      out += "1:rd";
      PutString(out, "id");
      PutString(out, IdBytes(m.id));
      // Empty fields are left out entirely, so the answer to a ping carries just the ID.
      if (!m.nodes.empty()) {
        PutString(out, "nodes");
        PutString(out, CompactNodes(m.nodes));
      }
      if (!m.token.empty()) {
        PutString(out, "token");
        PutString(out, m.token);
      }
      if (!m.values.empty()) {
        PutString(out, "values");
        out += 'l';
        for (const Endpoint& peer : m.values) PutString(out, CompactEndpoint(peer));
        out += 'e';
      }
      out += 'e';
      break;
    }
    case KrpcMessage::Kind::Error:
      // A list of code and text: 204 with the text x gives 1:eli204e1:xe.
      out += "1:el";
      PutInt(out, m.errorCode);
      PutString(out, m.errorText);
      out += 'e';
      break;
  }
  // These three keys sort after a, e, q and r, so all kinds share this ending.
  PutString(out, "t");
  PutString(out, m.transaction);
  PutString(out, "v");
  // The length is given so that exactly four bytes go out, without the terminating zero.
  PutString(out, std::string_view(kVersion, 4));
  PutString(out, "y");
  PutString(out, m.kind == KrpcMessage::Kind::Query ? "q" : m.kind == KrpcMessage::Kind::Response ? "r" : "e");
  out += 'e';
  return out;
}

} // namespace dht
