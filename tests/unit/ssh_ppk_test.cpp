#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ssh/keys.hpp"
#include "ssh/ppk.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora::ssh {
namespace {

namespace fs = std::filesystem;

const std::string kPassphrase = "pass phrase \xE2\x9C\x93 'q'";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Runs a shell command; answers its standard output, or fails the test.
std::string run(const std::string& command) {
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// The Base64 blob of an OpenSSH public key line.
std::string blob_field(const std::string& line) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    return blob;
}

std::string public_blob_of(const SshKey& key) {
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_pubkey_base64(key.get(), &b64), SSH_OK);
    std::string out = b64 ? b64 : "";
    ssh_string_free_char(b64);
    return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<std::uint8_t> unbase64(const std::string& text) {
    std::vector<std::uint8_t> out(text.size());
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts the padding as zero bytes.
    int padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(std::max(n - padding, 0)));
    return out;
}

struct Fixtures {
    fs::path dir;      // puttygen's files, made once per build folder and shared by the test processes
    fs::path scratch;  // this process's own files
    struct PuttyKey {
        std::string algorithm;
        std::string public_blob;  // as puttygen -O public-openssh prints it
    };
    std::map<std::string, PuttyKey> putty;  // by base name; files <name>.v{2,3}.{pass,plain}.ppk
};

Fixtures* fixtures = nullptr;

struct PuttyKeyKind {
    const char* name;
    const char* args;
    const char* algorithm;
} const kPuttyKeyKinds[] = {
    {"ed25519", "-t ed25519", "ssh-ed25519"},
    {"ecdsa256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
    {"ecdsa384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
    {"ecdsa521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
    {"rsa", "-t rsa -b 2048", "ssh-rsa"},
    {"dsa", "-t dsa -b 1024", "ssh-dss"},
};

void make_putty_fixtures(const fs::path& dir) {
    fs::path pass_file = dir / "pass";
    write_text(pass_file, kPassphrase);
    std::string pass = shell_quote(pass_file.string());
    for (const PuttyKeyKind& s : kPuttyKeyKinds) {
        auto file = [&](const char* variant) {
            return shell_quote((dir / fmt::format("{}.{}.ppk", s.name, variant)).string());
        };
        run(fmt::format("puttygen -q {} -C {} -o {} --new-passphrase /dev/null --random-device /dev/urandom", s.args,
                        shell_quote(std::string("comment of ") + s.name), file("v3.plain")));
        // Few Argon2 passes keep the fixtures quick; the pass count is read from the file anyway.
        run(fmt::format("puttygen {} -P -o {} --new-passphrase {} --ppk-param passes=6", file("v3.plain"),
                        file("v3.pass"), pass));
        run(fmt::format("puttygen {} -P -o {} --ppk-param version=2 --new-passphrase {}", file("v3.plain"),
                        file("v2.pass"), pass));
        run(fmt::format("puttygen {} -P -o {} --ppk-param version=2 --new-passphrase /dev/null", file("v3.plain"),
                        file("v2.plain")));
        write_text(dir / fmt::format("{}.pub", s.name),
                   run(fmt::format("puttygen {} -O public-openssh", file("v3.plain"))));
    }
    write_text(dir / "complete", "");
}

class KeyFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = new Fixtures;
        Fixtures& f = *fixtures;
        f.dir = fs::path(QUILLORA_BINARY_DIR) / "test-fixtures" / "ppk-keys";
        fs::create_directories(f.dir);
        {
            // Test processes run side by side: one makes the files, the others wait for it.
            int lock = ::open((f.dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ::flock(lock, LOCK_EX);
            if (!fs::exists(f.dir / "complete")) make_putty_fixtures(f.dir);
            ::close(lock);
        }
        for (const PuttyKeyKind& s : kPuttyKeyKinds)
            f.putty[s.name] = {s.algorithm, blob_field(read_text(f.dir / fmt::format("{}.pub", s.name)))};
        f.scratch = fs::temp_directory_path() / fmt::format("ppk-test-{}", ::getpid());
        fs::create_directories(f.scratch);
    }
    static void TearDownTestSuite() {
        fs::remove_all(fixtures->scratch);
        delete fixtures;
        fixtures = nullptr;
    }

    static fs::path path(const std::string& name) { return fixtures->dir / name; }
    static fs::path scratch(const std::string& name) { return fixtures->scratch / name; }
};

TEST_F(KeyFiles, EveryPuttyVariantImportsWithPuttygensPublicKey) {
    for (const auto& [name, key] : fixtures->putty) {
        for (const char* version : {"v2", "v3"}) {
            for (bool protected_file : {true, false}) {
                std::string file =
                    path(fmt::format("{}.{}.{}.ppk", name, version, protected_file ? "pass" : "plain")).string();
                SCOPED_TRACE(file);
                std::optional<std::string_view> pass;
                if (protected_file) pass = kPassphrase;
                auto ppk = read_ppk(read_text(file), pass);
                ASSERT_TRUE(ppk.has_value()) << ppk.error();
                EXPECT_EQ(ppk->algorithm, key.algorithm);
                EXPECT_EQ(ppk->comment, "comment of " + name);
                EXPECT_EQ(base64(ppk->public_blob), key.public_blob);
                EXPECT_TRUE(ppk->private_key_text.str().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

                EXPECT_EQ(inspect_key_file(read_text(file)).kind, KeyFileKind::Putty);
                EXPECT_EQ(inspect_key_file(read_text(file)).encrypted, protected_file);
                auto loaded = load_secret_key_file(file, pass);
                ASSERT_TRUE(loaded.has_value()) << loaded.error();
                EXPECT_EQ(public_blob_of(*loaded), key.public_blob);
                // A passphrase given for a plain file is not needed and does no harm.
                if (!protected_file) {
                    EXPECT_TRUE(load_secret_key_file(file, "unneeded").has_value());
                }
            }
        }
    }
}

TEST_F(KeyFiles, WrongOrMissingPassphrase) {
    for (const char* version : {"v2", "v3"}) {
        std::string file = path(fmt::format("ed25519.{}.pass.ppk", version)).string();
        struct Case {
            std::optional<std::string> pass;
            const char* error;
        } cases[] = {
            {"wrong", "wrong passphrase or damaged key file (MAC check failed)"},
            {kPassphrase + " ", "wrong passphrase or damaged key file (MAC check failed)"},
            {std::nullopt, kKeyNeedsPassphrase},
            {"", kKeyNeedsPassphrase},
        };
        for (const auto& c : cases) {
            auto loaded = load_secret_key_file(file, c.pass);
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), c.error);
            EXPECT_EQ(map_key_load_result(std::move(loaded), file).error(),
                      fmt::format("Failed to load private key '{}': {}", file, c.error));
        }
    }
}

// Replaces the first occurrence of `from` after `anchor`.
std::string edit(std::string text, std::string_view anchor, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from, text.find(anchor));
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Flips one Base64 character of the first line after `anchor`.
std::string flip_base64(std::string text, std::string_view anchor) {
    std::size_t at = text.find('\n', text.find(anchor)) + 3;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

TEST_F(KeyFiles, AnyChangeToTheFileFailsTheMacCheck) {
    for (const char* version : {"v2", "v3"}) {
        for (bool protected_file : {true, false}) {
            std::string text =
                read_text(path(fmt::format("rsa.{}.{}.ppk", version, protected_file ? "pass" : "plain")));
            std::optional<std::string_view> pass;
            if (protected_file) pass = kPassphrase;
            const char* error = protected_file ? "wrong passphrase or damaged key file (MAC check failed)"
                                               : "damaged key file (MAC check failed)";
            for (const std::string& tampered :
                 {flip_base64(text, "Private-Lines:"), flip_base64(text, "Public-Lines:"),
                  edit(text, "Comment:", "comment of", "comment on"),
                  edit(text, "Private-MAC:", "Private-MAC: ", "Private-MAC: 0").erase(text.size() - 1, 1)}) {
                auto ppk = read_ppk(tampered, pass);
                ASSERT_FALSE(ppk.has_value()) << version << protected_file;
                EXPECT_EQ(ppk.error(), error) << version << protected_file;
            }
        }
    }
}

std::vector<std::uint8_t> wire_string(std::string_view s) {
    std::vector<std::uint8_t> out{std::uint8_t(s.size() >> 24), std::uint8_t(s.size() >> 16),
                                  std::uint8_t(s.size() >> 8), std::uint8_t(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// An unencrypted version 3 file with a correct MAC over whatever blobs it is given.
std::string make_plain_v3(const std::string& algorithm, const std::vector<std::uint8_t>& pub,
                          const std::vector<std::uint8_t>& priv) {
    std::vector<std::uint8_t> data;
    auto put = [&](std::span<const std::uint8_t> b) {
        auto s = wire_string(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        data.insert(data.end(), s.begin(), s.end());
    };
    std::string comment = "made";
    put(std::span(reinterpret_cast<const std::uint8_t*>(algorithm.data()), algorithm.size()));
    put(std::span(reinterpret_cast<const std::uint8_t*>("none"), 4));
    put(std::span(reinterpret_cast<const std::uint8_t*>(comment.data()), comment.size()));
    put(pub);
    put(priv);
    unsigned char mac[32];
    unsigned int mac_size = 0;
    static const unsigned char no_key = 0;
    HMAC(EVP_sha256(), &no_key, 0, data.data(), data.size(), mac, &mac_size);
    std::string hex;
    for (unsigned i = 0; i < mac_size; ++i) hex += fmt::format("{:02x}", mac[i]);
    return fmt::format(
        "PuTTY-User-Key-File-3: {}\nEncryption: none\nComment: {}\nPublic-Lines: 1\n{}\nPrivate-Lines: 1\n{}\n"
        "Private-MAC: {}\n",
        algorithm, comment, base64(pub), base64(priv), hex);
}

// Blobs of an unencrypted file, decoded from its lines.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> blobs_of(const std::string& text) {
    auto block = [&](std::string_view header) {
        std::istringstream in(text.substr(text.find(header)));
        std::string line, joined;
        std::getline(in, line);
        int count = std::stoi(line.substr(header.size()));
        for (int i = 0; i < count; ++i) {
            std::getline(in, line);
            joined += line;
        }
        return unbase64(joined);
    };
    return {block("Public-Lines: "), block("Private-Lines: ")};
}

TEST_F(KeyFiles, AValidMacDoesNotMakeAMismatchedKeyAcceptable) {
    for (const char* name : {"ed25519", "ecdsa256", "rsa", "dsa"}) {
        std::string text = read_text(path(fmt::format("{}.v3.plain.ppk", name)));
        auto [pub, priv] = blobs_of(text);
        std::string algorithm = fixtures->putty[name].algorithm;
        // The MAC recomputation itself is right: the untouched blobs read back.
        ASSERT_TRUE(read_ppk(make_plain_v3(algorithm, pub, priv), std::nullopt).has_value()) << name;
        // A private part changed in its last byte before any padding.
        std::vector<std::uint8_t> other = priv;
        other[std::string_view(name) == "rsa" ? 10 : other.size() - 1] ^= 0x01;
        auto ppk = read_ppk(make_plain_v3(algorithm, pub, other), std::nullopt);
        ASSERT_FALSE(ppk.has_value()) << name;
        EXPECT_EQ(ppk.error(), "the private key does not match its public key") << name;
    }
    auto [pub, priv] = blobs_of(read_text(path("ed25519.v3.plain.ppk")));
    EXPECT_EQ(read_ppk(make_plain_v3("ssh-rsa", pub, priv), std::nullopt).error(),
              "malformed PuTTY key file: the key type does not match its public key");
    std::vector<std::uint8_t> short_priv(priv.begin(), priv.begin() + 10);
    EXPECT_EQ(read_ppk(make_plain_v3("ssh-ed25519", pub, short_priv), std::nullopt).error(), "damaged key data");
    auto ed448_pub = wire_string("ssh-ed448");
    EXPECT_EQ(read_ppk(make_plain_v3("ssh-ed448", ed448_pub, priv), std::nullopt).error(),
              "unsupported key type 'ssh-ed448'");
}

TEST_F(KeyFiles, Argon2CostIsCappedBeforeDerivation) {
    std::string text = read_text(path("ed25519.v3.pass.ppk"));
    std::string passes = text.substr(text.find("Argon2-Passes: ") + 15);
    passes = passes.substr(0, passes.find('\n'));
    struct Case {
        const char* line;
        const char* replacement;
        std::string error;
    } cases[] = {
        {"Argon2-Memory: 8192", "Argon2-Memory: 4194304",
         fmt::format("key derivation cost too high (Argon2 memory 4194304 KiB, {} passes, parallelism 1)", passes)},
        {"Argon2-Memory: 8192", "Argon2-Memory: 4294967295",
         fmt::format("key derivation cost too high (Argon2 memory 4294967295 KiB, {} passes, parallelism 1)", passes)},
        {"Argon2-Passes: ", "Argon2-Passes: 100000",
         "key derivation cost too high (Argon2 memory 8192 KiB, 100000 passes, parallelism 1)"},
        {"Argon2-Parallelism: 1", "Argon2-Parallelism: 64",
         fmt::format("key derivation cost too high (Argon2 memory 8192 KiB, {} passes, parallelism 64)", passes)},
        {"Argon2-Memory: 8192", "Argon2-Memory: 0", "malformed PuTTY key file: bad Argon2 parameters"},
        {"Argon2-Memory: 8192", "Argon2-Memory: 99999999999", "malformed PuTTY key file: bad \"Argon2-Memory\" value"},
        {"Argon2-Memory: 8192", "Argon2-Memory: 4", "key derivation failed: Memory cost is too small"},
        {"Key-Derivation: Argon2id", "Key-Derivation: scrypt", "unsupported key derivation 'scrypt'"},
    };
    for (const auto& c : cases) {
        std::string changed = text;
        std::size_t at = changed.find(c.line);
        ASSERT_NE(at, std::string::npos);
        std::size_t end = std::string_view(c.line) == "Argon2-Passes: " ? changed.find('\n', at) : at + strlen(c.line);
        changed.replace(at, end - at, c.replacement);
        auto ppk = read_ppk(changed, kPassphrase);
        ASSERT_FALSE(ppk.has_value()) << c.replacement;
        EXPECT_EQ(ppk.error(), c.error);
    }
    // The other Argon2 flavours are read too (MAC then fails, as the key was made with Argon2id).
    std::string argon2d = edit(text, "Key-Derivation:", "Argon2id", "Argon2d");
    EXPECT_EQ(read_ppk(argon2d, kPassphrase).error(), "wrong passphrase or damaged key file (MAC check failed)");
}

TEST(PpkStructure, MalformedFiles) {
    const std::string good =
        "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\nPublic-Lines: 1\nAAAA\nPrivate-Lines: "
        "1\nAAAA\n"
        "Private-MAC: " +
        std::string(64, '0') + "\n";
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "not a PuTTY key file"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n", "not a PuTTY key file"},
        {"PuTTY-User-Key-File-1: ssh-rsa\n", "unsupported PuTTY key file version"},
        {"PuTTY-User-Key-File-4: ssh-rsa\n", "unsupported PuTTY key file version"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\n", "malformed PuTTY key file: expected the \"Encryption\" line"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes128-cbc\n",
         "unsupported key file encryption 'aes128-cbc'"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\nPublic-Lines: 4294967295\nAAAA\n",
         "malformed PuTTY key file: the file ends inside a key block"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\nPublic-Lines: -1\n",
         "malformed PuTTY key file: bad \"Public-Lines\" value"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\nPublic-Lines: 1\nAA=A\n",
         "malformed PuTTY key file: bad Base64 in a key block"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\nPublic-Lines: 1\nAAA\n",
         "malformed PuTTY key file: bad Base64 in a key block"},
        {good.substr(0, good.find("Private-MAC")), "malformed PuTTY key file: expected the \"Private-MAC\" line"},
        {good.substr(0, good.size() - 3) + "\n", "malformed PuTTY key file: bad \"Private-MAC\" value"},
        {edit(good, "Private-MAC", "00\n", "0g\n"), "malformed PuTTY key file: bad \"Private-MAC\" value"},
        {edit(good, "Encryption", "none", "aes256-cbc"),
         "malformed PuTTY key file: expected the \"Key-Derivation\" line"},
        {good, "damaged key file (MAC check failed)"},
    };
    for (const auto& c : cases) {
        auto ppk = read_ppk(c.text, std::nullopt);
        ASSERT_FALSE(ppk.has_value()) << c.text;
        EXPECT_EQ(ppk.error(), c.error) << c.text;
    }
    // CRLF line ends read the same.
    std::string crlf;
    for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(read_ppk(crlf, std::nullopt).error(), "damaged key file (MAC check failed)");
}

TEST_F(KeyFiles, OpenSshAndPemKeysThroughLibssh) {
    const std::string pass = "other pass 5";
    struct Case {
        const char* name;
        std::string make;  // {0} is the file, {1} the passphrase
        KeyFileKind kind;
        bool encrypted;
    } cases[] = {
        {"openssh-ed25519", "ssh-keygen -q -t ed25519 -N '' -f {0}", KeyFileKind::OpenSsh, false},
        {"openssh-ed25519-pass", "ssh-keygen -q -t ed25519 -N {1} -f {0}", KeyFileKind::OpenSsh, true},
        {"openssh-rsa-pass", "ssh-keygen -q -t rsa -b 2048 -N {1} -f {0}", KeyFileKind::OpenSsh, true},
        {"openssh-ecdsa", "ssh-keygen -q -t ecdsa -N '' -f {0}", KeyFileKind::OpenSsh, false},
        {"pkcs1-rsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f {0}", KeyFileKind::PemRsa, false},
        {"pkcs1-rsa-pass", "ssh-keygen -q -t rsa -b 2048 -m PEM -N {1} -f {0}", KeyFileKind::PemRsa, true},
        {"sec1-ecdsa", "ssh-keygen -q -t ecdsa -b 384 -m PEM -N '' -f {0}", KeyFileKind::PemEc, false},
        {"sec1-ecdsa-pass", "ssh-keygen -q -t ecdsa -m PEM -N {1} -f {0}", KeyFileKind::PemEc, true},
        {"pkcs8-rsa", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N '' -f {0}", KeyFileKind::Pkcs8, false},
        {"pkcs8-rsa-pass", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N {1} -f {0}", KeyFileKind::Pkcs8Encrypted, true},
        {"pkcs8-ecdsa-pass", "ssh-keygen -q -t ecdsa -m PKCS8 -N {1} -f {0}", KeyFileKind::Pkcs8Encrypted, true},
        {"pkcs8-ed25519", "openssl genpkey -algorithm ed25519 -out {0}", KeyFileKind::Pkcs8, false},
        {"pkcs8-ed25519-pass", "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:{2} -out {0}",
         KeyFileKind::Pkcs8Encrypted, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = scratch(c.name).string();
        run(fmt::format(fmt::runtime(c.make), shell_quote(file), shell_quote(pass), "other5pass"));
        std::string key_pass = std::string_view(c.name) == "pkcs8-ed25519-pass" ? "other5pass" : pass;
        std::string expected;
        if (std::string_view(c.name).starts_with("pkcs8-ed25519")) {
            // ssh-keygen cannot read these; the raw public key is the tail of the DER SubjectPublicKeyInfo.
            std::string der =
                run(fmt::format("openssl pkey -in {} -passin pass:other5pass -pubout -outform DER", shell_quote(file)));
            std::vector<std::uint8_t> blob = wire_string("ssh-ed25519");
            auto key = wire_string(der.substr(der.size() - 32));
            blob.insert(blob.end(), key.begin(), key.end());
            expected = base64(blob);
        } else {
            expected =
                blob_field(run(fmt::format("ssh-keygen -y -P {} -f {}", shell_quote(key_pass), shell_quote(file))));
        }
        KeyFileInfo info = inspect_key_file(read_text(file));
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.encrypted, c.encrypted);

        auto loaded =
            load_secret_key_file(file, c.encrypted ? std::optional<std::string_view>(key_pass) : std::nullopt);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(public_blob_of(*loaded), expected);
        if (c.encrypted) {
            EXPECT_EQ(load_secret_key_file(file, std::nullopt).error(), kKeyNeedsPassphrase);
            EXPECT_EQ(load_secret_key_file(file, "").error(), kKeyNeedsPassphrase);
            EXPECT_EQ(load_secret_key_file(file, "wrong pass").error(), "wrong passphrase or damaged key file");
        }
    }
}

// The same OpenSSH key file with its bcrypt round count replaced.
std::string with_bcrypt_rounds(const std::string& text, std::uint32_t rounds) {
    std::string body;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("-----")) body += line;
    std::vector<std::uint8_t> raw = unbase64(body);
    auto u32_at = [&](std::size_t at) {
        return std::uint32_t(raw[at]) << 24 | std::uint32_t(raw[at + 1]) << 16 | std::uint32_t(raw[at + 2]) << 8 |
               raw[at + 3];
    };
    std::size_t at = 15;
    at += 4 + u32_at(at);        // cipher
    at += 4 + u32_at(at);        // kdf name
    at += 4;                     // kdf options length
    at += 4 + u32_at(at);        // salt
    EXPECT_EQ(u32_at(at), 16u);  // ssh-keygen's default
    for (int i = 0; i < 4; ++i) raw[at + i] = std::uint8_t(rounds >> (24 - 8 * i));
    std::string encoded = base64(raw), out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < encoded.size(); i += 70) out += encoded.substr(i, 70) + "\n";
    return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

TEST_F(KeyFiles, OpenSshKeyDerivationCostIsCapped) {
    std::string file = scratch("bcrypt").string();
    run(fmt::format("ssh-keygen -q -t ed25519 -N {} -f {}", shell_quote("five5"), shell_quote(file)));
    std::string text = read_text(file);
    EXPECT_EQ(inspect_key_file(text).bcrypt_rounds, 16u);
    write_text(file, with_bcrypt_rounds(text, 100000));
    EXPECT_EQ(inspect_key_file(read_text(file)).bcrypt_rounds, 100000u);
    EXPECT_EQ(load_secret_key_file(file, "five5").error(), "key derivation cost too high (bcrypt rounds 100000)");
    write_text(file, with_bcrypt_rounds(text, 16));
    EXPECT_TRUE(load_secret_key_file(file, "five5").has_value());
}

TEST_F(KeyFiles, UnusableFilesGiveTheReadersText) {
    write_text(scratch("garbage"), "hello\n");
    write_text(scratch("damaged"),
               "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ==\n"
               "-----END OPENSSH PRIVATE KEY-----\n");
    write_text(scratch("public"),
               "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEDq+Ie8kkLkAezt68pqX3g4TnG9Nju+Qm/PSQ9Xz8nn c\n");
    fs::create_directories(scratch("folder"));
    struct Case {
        std::string file;
        std::string error;
    } cases[] = {
        {scratch("missing").string(), "No such file or directory"},
        {scratch("folder").string(), "Is a directory"},
        {scratch("garbage").string(), "unrecognised key file format"},
        {scratch("damaged").string(), "damaged or unsupported key file"},
        {scratch("public").string(), "the file holds a public key, not a private key"},
    };
    for (const auto& c : cases) {
        auto mapped = map_key_load_result(load_secret_key_file(c.file, std::nullopt), c.file);
        ASSERT_FALSE(mapped.has_value());
        EXPECT_EQ(mapped.error(), fmt::format("Failed to load private key '{}': {}", c.file, c.error));
    }
    std::string pub = scratch("public.PUB").string();
    write_text(pub, read_text(scratch("public")));
    EXPECT_EQ(
        map_key_load_result(load_secret_key_file(pub, std::nullopt), pub).error(),
        fmt::format("Failed to load private key: '{}' is a public key (.pub). Please select the matching private key "
                    "file (without the .pub extension).",
                    pub));
}

TEST_F(KeyFiles, ResolvingTheChosenPath) {
    fs::path home = scratch("home");
    fs::create_directories(home / "keys");
    write_text(home / "keys" / "id", "private");
    write_text(home / "keys" / "id.pub", "public");
    write_text(home / "keys" / "lonely.pub", "public");
    write_text(home / "keys" / "twice.pub", "public");
    fs::create_directories(home / "keys" / "dir");
    write_text(home / "keys" / "dir.pub", "public");
    std::string keys = (home / "keys").string();
    struct Case {
        std::string given;
        std::string result;  // the path, or the error
        std::string log;
    } cases[] = {
        {fmt::format("  \"{}/id\"  ", keys), keys + "/id", ""},
        {fmt::format("'{}/id'", keys), keys + "/id", ""},
        {"~/keys/id", keys + "/id", ""},
        {"~\\keys/id", keys + "/id", ""},
        {"~", home.string(), ""},
        {"~bob/id", "~bob/id", ""},
        {"relative/id", "relative/id", ""},
        {"   ", "No private key path provided", ""},
        {"\"\"''", "No private key path provided", ""},
        {keys + "/id.pub", keys + "/id",
         fmt::format("Selected key had .pub extension; using matching private key '{}/id'", keys)},
        {keys + "/id.PUB", keys + "/id",
         fmt::format("Selected key had .pub extension; using matching private key '{}/id'", keys)},
        {"~/keys/id.Pub", keys + "/id",
         fmt::format("Selected key had .pub extension; using matching private key '{}/id'", keys)},
        {keys + "/twice.pub.pub", keys + "/twice.pub",
         fmt::format("Selected key had .pub extension; using matching private key '{}/twice.pub'", keys)},
        {keys + "/lonely.pub",
         fmt::format("Selected file '{0}/lonely.pub' is a public key (.pub), and no matching private key was found at "
                     "'{0}/lonely'. Please select your private key file (without .pub).",
                     keys),
         ""},
        {keys + "/dir.pub",
         fmt::format("Selected file '{0}/dir.pub' is a public key (.pub), and no matching private key was found at "
                     "'{0}/dir'. Please select your private key file (without .pub).",
                     keys),
         ""},
        {keys + "/.pub", keys + "/.pub", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        auto resolved = resolve_private_key_path(c.given, home, [&](const std::string& line) { log.push_back(line); });
        EXPECT_EQ(resolved.has_value() ? *resolved : resolved.error(), c.result) << c.given;
        EXPECT_EQ(log, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.given;
    }
    // A ".pub.pub" choice lands on a public key, which fails to load with the public-key text.
    std::string twice = keys + "/twice.pub";
    EXPECT_EQ(
        map_key_load_result(load_secret_key_file(twice, std::nullopt), twice).error(),
        fmt::format("Failed to load private key: '{}' is a public key (.pub). Please select the matching private key "
                    "file (without the .pub extension).",
                    twice));
}

TEST(KeySignatures, AttemptOrder) {
    using H = SignatureHash;
    EXPECT_EQ(preferred_rsa_signature("ssh-ed25519,rsa-sha2-256,ssh-rsa"), H::Sha256);
    EXPECT_EQ(preferred_rsa_signature("ssh-rsa,rsa-sha2-512"), H::Sha512);
    EXPECT_EQ(preferred_rsa_signature("ssh-rsa"), H::None);
    EXPECT_EQ(preferred_rsa_signature("ssh-ed25519,rsa-sha2-5120"), std::nullopt);
    EXPECT_EQ(preferred_rsa_signature(""), std::nullopt);

    auto labels = [](const std::vector<SignatureChoice>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.label);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(labels(build_attempt_list(SSH_KEYTYPE_RSA, H::Sha256)), (V{"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}));
    EXPECT_EQ(labels(build_attempt_list(SSH_KEYTYPE_RSA, std::nullopt)),
              (V{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
    EXPECT_EQ(labels(build_attempt_list(SSH_KEYTYPE_RSA, H::None)), (V{"ssh-rsa", "rsa-sha2-512", "rsa-sha2-256"}));
    EXPECT_EQ(labels(build_attempt_list(SSH_KEYTYPE_RSA, H::Sha512)), (V{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
    EXPECT_EQ(labels(build_attempt_list(SSH_KEYTYPE_ED25519, H::Sha512)), (V{"ssh-ed25519"}));
    EXPECT_EQ(labels(build_attempt_list(SSH_KEYTYPE_ECDSA_P384, std::nullopt)), (V{"ecdsa-sha2-nistp384"}));
    EXPECT_EQ(build_attempt_list(SSH_KEYTYPE_ED25519, std::nullopt)[0].hash, H::None);
}

}  // namespace
}  // namespace quillora::ssh
