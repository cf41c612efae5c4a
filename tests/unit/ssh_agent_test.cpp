/*
 * Checks how SSH keys and signatures are named, using literal strings alone, with no agent or
 * server contacted. An identity's type and comment give its label, and its type tells a
 * certificate from a plain key and names the key beneath it. The signature checks then go from key
 * type and hash to an algorithm name, and from a server's list to the order in which RSA
 * signatures are tried.
 */
#include <gtest/gtest.h>

#include "ssh/agent.hpp"
#include "ssh/pubkey_auth.hpp"

namespace quillora::ssh {
namespace {

TEST(SshAgentLabels, IdentityLabels) {
    EXPECT_EQ(identity_label("ssh-ed25519", "  laptop  "), "ssh-ed25519 (laptop)");
    // C2 A0 is a UTF-8 no-break space; it is trimmed like the tab, and a comment left empty adds
    // no parentheses.
    EXPECT_EQ(identity_label("ssh-ed25519", " \t\xC2\xA0"), "ssh-ed25519");
    EXPECT_EQ(identity_label("rsa-sha2-256", ""), "rsa-sha2-256");
    EXPECT_EQ(identity_label("ssh-rsa", "a (b)"), "ssh-rsa (a (b))");
}

TEST(SshAgentLabels, CertificatesAndTheirKeys) {
    struct Case {
        const char* type;
        bool certificate;
        const char* key;
    } cases[] = {
        {"ssh-ed25519", false, "ssh-ed25519"},
        {"ssh-ed25519-cert-v01@openssh.com", true, "ssh-ed25519"},
        {"ssh-rsa-cert-v01@openssh.com", true, "ssh-rsa"},
        {"ecdsa-sha2-nistp384-cert-v01@openssh.com", true, "ecdsa-sha2-nistp384"},
        {"sk-ssh-ed25519-cert-v01@openssh.com", true, "sk-ssh-ed25519@openssh.com"},
        {"sk-ssh-ed25519@openssh.com", false, "sk-ssh-ed25519@openssh.com"},
    };
    for (const auto& c : cases) {
        AgentIdentity identity{{}, "", c.type};
        EXPECT_EQ(identity.is_certificate(), c.certificate) << c.type;
        EXPECT_EQ(identity.key_algorithm(), c.key) << c.type;
    }
}

TEST(SshSignatures, AlgorithmNamesAndServerLists) {
    struct Case {
        const char* type;
        SignatureHash hash;
        const char* algorithm;
    } cases[] = {
        {"ssh-rsa", SignatureHash::Sha512, "rsa-sha2-512"},
        {"ssh-rsa", SignatureHash::Sha256, "rsa-sha2-256"},
        {"ssh-rsa", SignatureHash::None, "ssh-rsa"},
        {"ssh-rsa-cert-v01@openssh.com", SignatureHash::Sha512, "rsa-sha2-512-cert-v01@openssh.com"},
        {"ssh-rsa-cert-v01@openssh.com", SignatureHash::None, "ssh-rsa-cert-v01@openssh.com"},
        {"ssh-ed25519", SignatureHash::None, "ssh-ed25519"},
        {"ecdsa-sha2-nistp256-cert-v01@openssh.com", SignatureHash::None, "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
    };
    // With no hash the type name comes back as it stands; with one, ssh-rsa becomes rsa-sha2-256
    // or rsa-sha2-512, and a certificate keeps its suffix.
    for (const auto& c : cases) EXPECT_EQ(signature_algorithm(c.type, c.hash), c.algorithm) << c.type;

    ServerSignatures none;
    EXPECT_FALSE(none.offers("rsa-sha2-512"));
    EXPECT_EQ(none.rsa_preference(), std::nullopt);
    ServerSignatures sha256{"ssh-ed25519,ssh-rsa,rsa-sha2-256"};
    EXPECT_TRUE(sha256.offers("rsa-sha2-256"));
    // Names are compared whole: this one is only a prefix of a listed entry and must not match.
    EXPECT_FALSE(sha256.offers("rsa-sha2-25"));
    EXPECT_FALSE(sha256.offers("rsa-sha2-512"));
    EXPECT_EQ(sha256.rsa_preference(), SignatureHash::Sha256);
    // The preferred hash goes first, yet SHA-512 is still tried although the list lacks it, and
    // plain ssh-rsa comes last.
    EXPECT_EQ(build_attempt_list(SSH_KEYTYPE_RSA, sha256.rsa_preference()),
              (std::vector<SignatureChoice>{{SignatureHash::Sha256, "rsa-sha2-256"},
                                            {SignatureHash::Sha512, "rsa-sha2-512"},
                                            {SignatureHash::None, "ssh-rsa"}}));
}

}  // namespace
}  // namespace quillora::ssh
