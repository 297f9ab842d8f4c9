// YAML reading and writing of the TLS records, under their keys ("format",
// "certFile", "keyFile"; "clientAuthMode", "certificates", "allowedCACerts";
// "useTls", "certificates"). Kept apart from tls.h so that the records do not
// pull in the YAML library. A mode that is none of the five names fails with
// the unmarshal message ("failed to unmarshal TLSClientAuthMode: ...").
#pragma once

#include <yaml-cpp/yaml.h>

#include "configuration/tls.h"

template <>
struct YAML::convert<orvane::configuration::TLSClientAuthMode> {
  static Node encode(const orvane::configuration::TLSClientAuthMode& m) { return Node(m.value); }
  // Throws the YAML library's exception, as every other conversion does.
  static bool decode(const Node& node, orvane::configuration::TLSClientAuthMode& m) {
    if (auto err = m.UnmarshalText(node.as<std::string>())) throw YAML::RepresentationException(node.Mark(), err.String());
    return true;
  }
};

template <>
struct YAML::convert<orvane::configuration::TLSCertificate> {
  static Node encode(const orvane::configuration::TLSCertificate& c) {
    Node n(NodeType::Map);
    n["format"] = c.format;
    n["certFile"] = c.certFile;
    n["keyFile"] = c.keyFile;
    return n;
  }
  static bool decode(const Node& node, orvane::configuration::TLSCertificate& c) {
    if (!node.IsMap()) return false;
    if (node["format"]) c.format = node["format"].as<std::string>();
    if (node["certFile"]) c.certFile = node["certFile"].as<std::string>();
    if (node["keyFile"]) c.keyFile = node["keyFile"].as<std::string>();
    return true;
  }
};

template <>
struct YAML::convert<orvane::configuration::TLSServer> {
  static Node encode(const orvane::configuration::TLSServer& s) {
    Node n(NodeType::Map);
    n["clientAuthMode"] = s.clientAuthMode;
    if (s.certificates) n["certificates"] = *s.certificates;
    if (s.allowedCACerts) n["allowedCACerts"] = *s.allowedCACerts;
    return n;
  }
  static bool decode(const Node& node, orvane::configuration::TLSServer& s) {
    if (!node.IsMap()) return false;
    // An absent key keeps the value; an empty mode reads as "NoAuth" only
    // when the key is given.
    if (node["clientAuthMode"]) s.clientAuthMode = node["clientAuthMode"].as<orvane::configuration::TLSClientAuthMode>();
    if (node["certificates"]) {
      s.certificates = node["certificates"].IsNull()
                           ? std::vector<orvane::configuration::TLSCertificate>{}
                           : node["certificates"].as<std::vector<orvane::configuration::TLSCertificate>>();
    }
    if (node["allowedCACerts"]) {
      s.allowedCACerts = node["allowedCACerts"].IsNull() ? std::vector<std::string>{}
                                                         : node["allowedCACerts"].as<std::vector<std::string>>();
    }
    return true;
  }
};

template <>
struct YAML::convert<orvane::configuration::TLSClient> {
  static Node encode(const orvane::configuration::TLSClient& c) {
    Node n(NodeType::Map);
    n["useTls"] = c.useTls;
    if (c.certificates) n["certificates"] = *c.certificates;
    return n;
  }
  static bool decode(const Node& node, orvane::configuration::TLSClient& c) {
    if (!node.IsMap()) return false;
    if (node["useTls"]) c.useTls = node["useTls"].as<bool>();
    if (node["certificates"]) {
      c.certificates = node["certificates"].IsNull()
                           ? std::vector<orvane::configuration::TLSCertificate>{}
                           : node["certificates"].as<std::vector<orvane::configuration::TLSCertificate>>();
    }
    return true;
  }
};
