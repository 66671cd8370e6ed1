/*
 * Converts one metadata exchange message between its fields and its wire form. After Decode the
 * data is a view into the payload, so the payload has to outlive the message.
 */
#include "peer/MetadataMessage.h"

#include <memory>

#include "meta/Bencode.h"

std::string CMetadataMessage::Encode() const {
  // A request for piece 2 comes out as "d8:msg_typei0e5:piecei2ee".
  std::string out = "d8:msg_typei" + std::to_string(type) + "e5:piecei" + std::to_string(piece) + "e";
  if (type == kData) out += "10:total_sizei" + std::to_string(totalSize) + "e";
  out += "e";
  if (type == kData) out.append(data.data(), data.size());
  return out;
}

bool CMetadataMessage::Decode(std::string_view payload) {
  *this = CMetadataMessage();
  size_t consumed = 0;
  // Raw piece bytes may follow the dictionary, so only the prefix is parsed; consumed tells where
  // the header ends and the data begins.
  std::unique_ptr<CBencNode> header = CBencNode::DecodePrefix(payload.data(), payload.size(), consumed);
  if (!header || !header->IsDict()) return false;
  const CBencNode* kind = header->Find("msg_type");
  const CBencNode* index = header->Find("piece");
  if (!kind || !kind->IsInteger() || kind->GetValue() < 0 || kind->GetValue() > 2) return false;
  if (!index || !index->IsInteger() || index->GetValue() < 0 || index->GetValue() > UINT32_MAX) return false;
  type = static_cast<int>(kind->GetValue());
  piece = static_cast<uint32_t>(index->GetValue());
  if (type == kData) {
    const CBencNode* total = header->Find("total_size");
    if (!total || !total->IsInteger() || total->GetValue() < 0) return false;
    totalSize = total->GetValue();
    data = payload.substr(consumed);
  }
  return true;
}
