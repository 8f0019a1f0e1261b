#include "core/vault.h"

#include "core/base64.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

namespace {

const char* const decryption_failed = "Entschlüsselung fehlgeschlagen (falsche Passphrase?)";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

std::vector<std::uint8_t> from_hex(std::string_view hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

vault::Key key_from_hex(std::string_view hex)
{
    vault::Key key {};
    const auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

vault::Key derive(std::string_view passphrase, std::string_view salt)
{
    const auto key = vault::derive_master_key(bytes_of(passphrase), bytes_of(salt));
    EXPECT_TRUE(key) << key.error();
    return key ? *key : vault::Key {};
}

// A read-only mapping that reserves address space only, to hand a length past a limit to a
// function that must refuse it before touching any byte.
class HugeBuffer {
public:
    explicit HugeBuffer(std::size_t size)
        : m_size(size)
    {
        void* p
            = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        m_data = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    }
    ~HugeBuffer()
    {
        if (m_data)
            ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
    }
    bool ok() const { return m_data != nullptr; }
    std::span<const std::uint8_t> span() const { return { m_data, m_size }; }

private:
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size;
};

// Expected values come from the `argon2` command and python3-argon2 (libargon2's reference
// code), not from this program.
TEST(VaultDerive, MatchesIndependentKnownAnswers)
{
    const struct {
        std::vector<std::uint8_t> passphrase;
        std::vector<std::uint8_t> salt;
        const char* key;
    } cases[] = {
        { bytes_of("passphrase"), bytes_of("saltsalt"),
            "7c514be10cdca2efc14011db836cc917f04495ed98cab5b86b984b98be7b2263" },
        { bytes_of("correct horse battery staple"), bytes_of("0123456789abcdef"),
            "94c86f541abdb3d9aabfea59aa03963549483e9c0b1a79336e76b54cee6c917e" },
        { {}, bytes_of("saltsaltsaltsalt"),
            "81a6d69528f310374f7048b4a0ee78f36aa3a028a3bba249bb3b43860f53c5a5" },
        { bytes_of(std::string_view("pass\0phr\xff"
                                    "ase",
              12)),
            from_hex("000102030405060708090a0b0c0d0e0f10"),
            "555e6b555b5be439760db74ded20de392db993248f6db3068f1977e2ffaf441a" },
    };
    for (const auto& c : cases) {
        const auto key = vault::derive_master_key(c.passphrase, c.salt);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), from_hex(c.key))
            << "salt of " << c.salt.size() << " bytes";
    }
}

// 16-byte salts go through libsodium, all others through libargon2: both must agree.
TEST(VaultDerive, SixteenByteSaltMatchesLibargon2)
{
    const auto passphrase = bytes_of("a passphrase for both libraries");
    const auto salt = bytes_of("0123456789ABCDEF");
    vault::Key reference {};
    ASSERT_EQ(argon2id_hash_raw(3, 65536, 1, passphrase.data(), passphrase.size(), salt.data(),
                  salt.size(), reference.data(), reference.size()),
        ARGON2_OK);
    EXPECT_EQ(*vault::derive_master_key(passphrase, salt), reference);
}

TEST(VaultDerive, IsDeterministicAndSaltDependent)
{
    EXPECT_EQ(derive("pw", "saltsalt"), derive("pw", "saltsalt"));
    EXPECT_NE(derive("pw", "saltsalt"), derive("pw", "saltsalT"));
    EXPECT_NE(derive("pw", "saltsalt"), derive("pW", "saltsalt"));
}

TEST(VaultDerive, ChecksInputsFirst)
{
    const auto passphrase = bytes_of("pw");
    EXPECT_EQ(
        vault::derive_master_key(passphrase, bytes_of("1234567")).error(), "salt is too short");
    EXPECT_EQ(vault::derive_master_key(passphrase, {}).error(), "salt is too short");
    EXPECT_TRUE(vault::derive_master_key(passphrase, bytes_of("12345678")));

    const HugeBuffer huge((std::size_t { 1 } << 32));
    if (!huge.ok())
        GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    EXPECT_EQ(vault::derive_master_key(passphrase, huge.span()).error(), "salt is too long");
    EXPECT_EQ(vault::derive_master_key(huge.span(), bytes_of("saltsalt")).error(),
        "password is too long");
    EXPECT_EQ(
        vault::derive_master_key(huge.span(), bytes_of("short")).error(), "salt is too short");
    EXPECT_EQ(vault::derive_master_key(huge.span(), huge.span()).error(), "salt is too long");
}

TEST(VaultDerive, NewSaltIsSixteenFreshBytes)
{
    const auto a = vault::new_salt();
    const auto b = vault::new_salt();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to 15 (AES-256,
// 96-bit IV, no additional data).
struct GcmVector {
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext_and_tag;
};

const GcmVector gcm_vectors[] = {
    { "0000000000000000000000000000000000000000000000000000000000000000",
        "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b" },
    { "0000000000000000000000000000000000000000000000000000000000000000",
        "000000000000000000000000", "00000000000000000000000000000000",
        "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919" },
    { "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
        "cafebabefacedbaddecaf888",
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
        "a6b525"
        "b16aedf5aa0de657ba637b391aafd255",
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
        "828838"
        "c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c" },
};

TEST(VaultCipher, SealMatchesPublishedVectors)
{
    for (const auto& v : gcm_vectors) {
        const auto nonce = from_hex(v.iv);
        const auto sealed = vault::detail::seal_with_nonce(key_from_hex(v.key),
            std::span<const std::uint8_t, 12>(nonce.data(), 12), from_hex(v.plaintext));
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(sealed->iv, base64::encode(nonce));
        EXPECT_EQ(sealed->ct, base64::encode(from_hex(v.ciphertext_and_tag)));
    }
}

TEST(VaultCipher, OpenMatchesPublishedVectors)
{
    for (const auto& v : gcm_vectors) {
        const vault::Sealed sealed { base64::encode(from_hex(v.iv)),
            base64::encode(from_hex(v.ciphertext_and_tag)) };
        const auto plaintext = vault::open(key_from_hex(v.key), sealed);
        ASSERT_TRUE(plaintext) << plaintext.error();
        EXPECT_EQ(*plaintext, from_hex(v.plaintext));
    }
}

class VaultSeal : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_key = derive("master passphrase", "0123456789abcdef");
        s_other_key = derive("another passphrase", "0123456789abcdef");
    }
    static vault::Key s_key;
    static vault::Key s_other_key;
};

vault::Key VaultSeal::s_key;
vault::Key VaultSeal::s_other_key;

TEST_F(VaultSeal, RoundTripsWithFreshNonces)
{
    for (const std::size_t size : { 0, 1, 15, 16, 17, 1000, 3 * 1024 * 1024 }) {
        std::vector<std::uint8_t> plaintext(size);
        for (std::size_t i = 0; i < size; ++i)
            plaintext[i] = static_cast<std::uint8_t>(i * 7);
        const auto first = vault::seal(s_key, plaintext);
        const auto second = vault::seal(s_key, plaintext);
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->iv, second->iv);
        EXPECT_NE(first->ct, second->ct);
        for (const auto* sealed : { &*first, &*second }) {
            EXPECT_EQ(sealed->iv.size(), 16u);
            EXPECT_EQ(sealed->iv.find('='), std::string::npos);
            EXPECT_EQ(sealed->ct.size() % 4, 0u);
            EXPECT_EQ(base64::decode(sealed->ct)->size(), size + 16);
            EXPECT_EQ(*vault::open(s_key, *sealed), plaintext);
        }
    }
}

TEST_F(VaultSeal, EmptyPlaintextIsTheTagAlone)
{
    const auto sealed = vault::seal(s_key, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->ct.size(), 24u);
    EXPECT_EQ(sealed->ct.substr(22), "==");
    const auto opened = vault::open(s_key, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->empty());
}

TEST_F(VaultSeal, OpenFailures)
{
    const auto sealed = *vault::seal(s_key, bytes_of("secret"));
    auto flip = [](std::string text, std::size_t at) {
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return text;
    };
    std::string ct_with_newline = sealed.ct;
    ct_with_newline.insert(8, "\n");
    std::string ct_without_padding = sealed.ct;
    while (ct_without_padding.back() == '=')
        ct_without_padding.pop_back();
    ASSERT_NE(ct_without_padding, sealed.ct);

    const struct {
        const char* what;
        vault::Key key;
        vault::Sealed sealed;
        std::string error;
    } cases[] = {
        { "wrong key", s_other_key, sealed, decryption_failed },
        { "changed ct", s_key, { sealed.iv, flip(sealed.ct, 3) }, decryption_failed },
        { "changed tag", s_key, { sealed.iv, flip(sealed.ct, sealed.ct.size() - 5) },
            decryption_failed },
        { "changed iv", s_key, { flip(sealed.iv, 0), sealed.ct }, decryption_failed },
        { "ct of 15 bytes", s_key, { sealed.iv, base64::encode(std::string(15, 'x')) },
            decryption_failed },
        { "empty ct", s_key, { sealed.iv, "" }, decryption_failed },
        { "iv of 11 bytes", s_key, { base64::encode(std::string(11, 'n')), sealed.ct },
            "invalid nonce length" },
        { "iv of 13 bytes", s_key, { base64::encode(std::string(13, 'n')), sealed.ct },
            "invalid nonce length" },
        { "empty iv", s_key, { "", sealed.ct }, "invalid nonce length" },
        { "line break in ct", s_key, { sealed.iv, ct_with_newline },
            "Invalid symbol 10, offset 8." },
        { "ct padding removed", s_key, { sealed.iv, ct_without_padding }, "Invalid padding" },
        // iv is decoded first, then ct, and only then is the nonce length looked at
        { "both bad", s_key, { "AAA", "B" }, "Invalid padding" },
        { "short iv, bad ct", s_key, { "", "B" }, "Invalid input length: 1" },
    };
    for (const auto& c : cases) {
        const auto opened = vault::open(c.key, c.sealed);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error(), c.error) << c.what;
    }
}

TEST_F(VaultSeal, RefusesPlaintextGcmCannotTake)
{
    const HugeBuffer huge((std::size_t { 1 } << 36) - 31);
    if (!huge.ok())
        GTEST_SKIP() << "cannot reserve 64 GiB of address space";
    EXPECT_EQ(vault::seal(s_key, huge.span()).error(), "plaintext is too long");
}

}
