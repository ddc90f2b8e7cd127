// TLS: the built-in roots, the test-only CA hook and refused downgrades.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/api/api_client.h"
#include "core/api/builtin_roots.h"
#include "tests/fake_service/fake_service_fixture.h"

namespace orlavine::core {
namespace {

using nlohmann::json;
using service_fake::FakeReply;
using service_fake::FakeService;
using namespace std::chrono_literals;

class ApiTlsTest : public ::testing::Test {
protected:
    // Proxy variables are cleared so that calls to the loopback fake go direct.
    ApiTlsTest() { service_fake::clear_proxy_environment(); }
    // The test CA hook is reset after every test, so a CA trusted by one test cannot carry into
    // the next.
    ~ApiTlsTest() override { set_test_root_ca(""); }

    // A token is set, so any request that reached a plain-HTTP service would carry it.
    ApiClient client_of(const FakeService& s) const {
        ApiClient c;
        c.base_url = s.base_url();
        c.ext_version = ORLAVINE_VERSION;
        c.device_id = "dev";
        c.ui_lang = "en";
        c.token = "secret-token";
        return c;
    }

    FakeService tls_service{FakeService::Options{.tls = true}};
};

TEST_F(ApiTlsTest, UnknownCertificateAuthorityIsRefused) {
    auto answer = get_json(client_of(tls_service), "/v1/bootstrap");
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().as_network(), nullptr);
    // The bare call is refused by the same check; nothing is logged, because the handshake fails
    // before any HTTP is exchanged.
    auto bare = get_bare(client_of(tls_service), "/v1/warmup", 5s);
    EXPECT_FALSE(bare.has_value());
    EXPECT_TRUE(tls_service.requests().empty());
}

TEST_F(ApiTlsTest, TestCertificateAuthorityIsTrustedThroughTheHook) {
    set_test_root_ca(tls_service.certificates()->ca_cert_pem);
    auto answer = get_json(client_of(tls_service), "/v1/bootstrap");
    ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
    EXPECT_TRUE(answer->contains("quota"));
    auto log = tls_service.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].tls);

    // Removing the CA again refuses new connections.
    set_test_root_ca("");
    // A fresh service forces a new connection, so the refusal must come from the handshake, not
    // from a pooled connection.
    FakeService other{FakeService::Options{.tls = true}};
    EXPECT_FALSE(get_json(client_of(other), "/v1/bootstrap").has_value());
}

TEST_F(ApiTlsTest, RedirectFromHttpsToHttpIsRefused) {
    set_test_root_ca(tls_service.certificates()->ca_cert_pem);
    FakeService plain;
    auto r = FakeReply::empty(302);
    r.headers.push_back({"Location", plain.base_url() + "/v1/bootstrap"});
    // The HTTPS service redirects to an absolute plain-HTTP URL on another fake.
    tls_service.reply("GET", "/v1/bootstrap", r);
    auto answer = get_json(client_of(tls_service), "/v1/bootstrap");
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().as_network(), nullptr);
    EXPECT_TRUE(plain.requests().empty());  // the token never went out in the clear
}

TEST(BuiltinRoots, BundleIsEmbeddedAndLoadsIntoAnOpenSslContext) {
    auto pem = builtin_roots_pem();
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_GT(pem.size(), 50000u);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    // The bundle must start with a PEM certificate and be large, and loading it into a fresh
    // client context must leave more than 50 objects in the store.
    auto added = add_trusted_roots(ctx);
    EXPECT_TRUE(added.has_value()) << added.error();
    int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
    EXPECT_GT(count, 50);
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace orlavine::core
