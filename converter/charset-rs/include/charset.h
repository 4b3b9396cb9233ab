/* Character-set decoders of the WHATWG Encoding Standard, to UTF-8.
 *
 * A thin C ABI over the encoding_rs crate. Decoders never sniff or remove a
 * byte-order mark: the bytes they are given are decoded as they stand.
 * Malformed input becomes U+FFFD; decoding itself never fails.
 * No pointer may be NULL, even where a length is zero. */
#ifndef QUORVANE_CHARSET_H
#define QUORVANE_CHARSET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct charset_decoder charset_decoder;

/* Looks the label up (surrounding ASCII white space ignored, letter case
 * ignored). Returns a new decoder, or NULL when the label is unknown. */
charset_decoder* charset_decoder_new(const uint8_t* label, size_t label_len);

/* Writes the canonical name of the decoder's encoding (at most 32 bytes,
 * not terminated) into name and returns its length. */
size_t charset_decoder_name(const charset_decoder* decoder, uint8_t name[32]);

/* Decodes from src into dst. On entry *src_len and *dst_len hold the
 * buffers' sizes; on return, the bytes read and written. last says that src
 * ends the stream. Returns 0 when all of src was read, 1 when dst filled
 * first (call again with the unread rest). dst must hold at least 4 bytes. */
uint32_t charset_decoder_decode(charset_decoder* decoder, const uint8_t* src, size_t* src_len,
                                uint8_t* dst, size_t* dst_len, int last);

void charset_decoder_free(charset_decoder* decoder);

#define CHARSET_INPUT_EMPTY 0u
#define CHARSET_OUTPUT_FULL 1u

#ifdef __cplusplus
}
#endif

#endif
