#pragma once
// Throwaway TLS material made at test time: a CA and a server certificate for
// 127.0.0.1 and localhost signed by it. Nothing is written to disk.

#include <string>

namespace orlavine::service_fake {

struct TestCertificates {
    std::string ca_cert_pem;      // trust this (core::set_test_root_ca) to accept the server
    std::string server_cert_pem;  // leaf certificate for 127.0.0.1 / localhost
    std::string server_key_pem;   // its private key
};

// A new CA and server certificate on every call (P-256 keys, valid for a day).
TestCertificates make_test_certificates();

}  // namespace orlavine::service_fake
