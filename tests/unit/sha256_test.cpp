// SHA-256: the examples of FIPS 180-4 (NIST's published digests), the lengths at which
// the padding takes a second block, and the hex form --sha256 reads.
#include "update/Sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace korbex {
namespace {

std::string HexOf(const std::string& message) {
  return Sha256Hex(Sha256(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

TEST(Sha256, PublishedExamples) {
  struct Case {
    std::string message;
    const char* digest;
  } const cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 bytes leave room for the length in the last block, 56 do not; 64 is a
      // whole block before the padding, 119/120 the same edge one block later.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(HexOf(c.message), c.digest);
  }
}

TEST(Sha256, HexForm) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Sha256Digest digest{};
  ASSERT_TRUE(ParseSha256Hex(abc, digest));
  EXPECT_EQ(Sha256Hex(digest), abc);
  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Sha256Digest fromUpper{};
  ASSERT_TRUE(ParseSha256Hex(upper, fromUpper));
  EXPECT_EQ(fromUpper, digest);

  for (const std::string& bad : {abc.substr(1), abc + "0", abc.substr(0, 63) + "g", std::string(),
                                 std::string(" ").append(abc, 1), std::string("0x").append(abc, 2)}) {
    SCOPED_TRACE(bad);
    Sha256Digest untouched = digest;
    EXPECT_FALSE(ParseSha256Hex(bad, untouched));
    EXPECT_EQ(untouched, digest);
  }
}

}  // namespace
}  // namespace korbex
