//! C ABI over encoding_rs: label lookup and streaming decoding to UTF-8.
#![allow(non_camel_case_types)]

use encoding_rs::{CoderResult, Decoder, Encoding};
use std::slice;

pub struct charset_decoder {
    inner: Decoder,
}

/// # Safety
/// `label` must point to `label_len` readable bytes (non-NULL even when 0).
#[no_mangle]
pub unsafe extern "C" fn charset_decoder_new(label: *const u8, label_len: usize) -> *mut charset_decoder {
    let label = slice::from_raw_parts(label, label_len);
    match Encoding::for_label(label) {
        Some(encoding) => Box::into_raw(Box::new(charset_decoder {
            // The caller's stream is decoded as it stands: no BOM sniffing.
            inner: encoding.new_decoder_without_bom_handling(),
        })),
        None => std::ptr::null_mut(),
    }
}

/// # Safety
/// `decoder` must come from `charset_decoder_new`; `name` must hold 32 bytes.
#[no_mangle]
pub unsafe extern "C" fn charset_decoder_name(decoder: *const charset_decoder, name: *mut u8) -> usize {
    let n = (*decoder).inner.encoding().name().as_bytes();
    let len = n.len().min(32);
    std::ptr::copy_nonoverlapping(n.as_ptr(), name, len);
    len
}

/// # Safety
/// `decoder` must come from `charset_decoder_new`; `src` and `dst` must point to
/// `*src_len` readable and `*dst_len` writable bytes (non-NULL even when 0).
#[no_mangle]
pub unsafe extern "C" fn charset_decoder_decode(
    decoder: *mut charset_decoder,
    src: *const u8,
    src_len: *mut usize,
    dst: *mut u8,
    dst_len: *mut usize,
    last: i32,
) -> u32 {
    let s = slice::from_raw_parts(src, *src_len);
    let d = slice::from_raw_parts_mut(dst, *dst_len);
    let (result, read, written, _) = (*decoder).inner.decode_to_utf8(s, d, last != 0);
    *src_len = read;
    *dst_len = written;
    match result {
        CoderResult::InputEmpty => 0,
        CoderResult::OutputFull => 1,
    }
}

/// # Safety
/// `decoder` must come from `charset_decoder_new` and not be used afterwards.
#[no_mangle]
pub unsafe extern "C" fn charset_decoder_free(decoder: *mut charset_decoder) {
    if !decoder.is_null() {
        drop(Box::from_raw(decoder));
    }
}
