#pragma once

// Encoded words (RFC 2047) of header texts: decoding through GMime, without the flaw of its decoder
// that joins the encoded text of adjacent "B" words of one charset before decoding it: a word that
// ends in "=" padding then swallows the words after it ("=?UTF-8?B?w6Q=?= =?UTF-8?B?w7Y=?=" would
// read as "ä" alone).

#include <string>
#include <string_view>

namespace encoded_words {

/// The unfolded header text `text` as GMime decodes it, every "B" encoded word first decoded
/// on its own, with its missing "=" padding added. Adjacent words of one charset still join their
/// bytes, so a character split across two words survives. Not always valid UTF-8: callers make it
/// valid. Never fails.
std::string decode(std::string_view text);

/// `bytes` as one "Q" encoded word of `charset` (RFC 2047 section 4.2): letters and digits
/// as they are, every other byte as "=XX". Never fails.
std::string q_word(std::string_view charset, std::string_view bytes);

}
