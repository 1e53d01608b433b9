//! C ABI over the Hugging Face `tokenizers` crate: load a `tokenizer.json`,
//! configure padding and truncation, encode one text with special tokens.
//!
//! Conventions: every fallible call returns false (or null) and, when `error`
//! is not null, stores a message that the caller frees with
//! `orvinta_tok_string_free`. Nothing unwinds across the boundary: the
//! library panics on some malformed tokenizer files and inputs (a precompiled
//! normalizer with a broken character map, a split pattern that exceeds the
//! regex engine's retry limit), and every entry point turns such a panic into
//! an error message like any other library error.

use std::any::Any;
use std::cell::Cell;
use std::ffi::{c_char, CStr, CString};
use std::panic::{self, AssertUnwindSafe};
use std::ptr;
use std::sync::Once;

use tokenizers::{PaddingParams, Tokenizer, TruncationParams};

pub struct OrvintaTokenizer {
    inner: Tokenizer,
}

/// One encoding: `length` token ids and as many attention-mask entries.
/// Both arrays belong to the encoding and are released by
/// `orvinta_tok_encoding_free`.
#[repr(C)]
pub struct OrvintaEncoding {
    pub ids: *mut u32,
    pub attention_mask: *mut u32,
    pub length: usize,
}

fn set_error(error: *mut *mut c_char, message: String) {
    if error.is_null() {
        return;
    }
    let cleaned: String = message.replace('\0', " ");
    let text = CString::new(cleaned).unwrap_or_default();
    unsafe { *error = text.into_raw() };
}

thread_local! {
    static IN_GUARDED_CALL: Cell<bool> = const { Cell::new(false) };
}

// A panic caught at the boundary is reported through the call's error, so
// the default report on stderr is left out for those; any other panic still
// gets it.
fn quiet_caught_panics() {
    static INSTALL: Once = Once::new();
    INSTALL.call_once(|| {
        let previous = panic::take_hook();
        panic::set_hook(Box::new(move |info| {
            if !IN_GUARDED_CALL.with(Cell::get) {
                previous(info);
            }
        }));
    });
}

fn panic_message(payload: &(dyn Any + Send)) -> String {
    if let Some(text) = payload.downcast_ref::<&str>() {
        (*text).to_owned()
    } else if let Some(text) = payload.downcast_ref::<String>() {
        text.clone()
    } else {
        "unknown panic".to_owned()
    }
}

/// Runs `body`; a panic in it becomes an error message and `failed`.
fn guarded<T>(error: *mut *mut c_char, failed: T, body: impl FnOnce() -> T) -> T {
    quiet_caught_panics();
    let outer = IN_GUARDED_CALL.with(|flag| flag.replace(true));
    let result = panic::catch_unwind(AssertUnwindSafe(body));
    IN_GUARDED_CALL.with(|flag| flag.set(outer));
    result.unwrap_or_else(|payload| {
        set_error(error, format!("the tokenizer library failed: {}", panic_message(&*payload)));
        failed
    })
}

fn into_raw_array(values: Vec<u32>) -> *mut u32 {
    let boxed: Box<[u32]> = values.into_boxed_slice();
    Box::into_raw(boxed) as *mut u32
}

unsafe fn free_raw_array(data: *mut u32, length: usize) {
    if !data.is_null() {
        drop(Box::from_raw(ptr::slice_from_raw_parts_mut(data, length)));
    }
}

/// Loads a tokenizer from a `tokenizer.json` file. Returns null on failure.
#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_from_file(
    path: *const c_char,
    error: *mut *mut c_char,
) -> *mut OrvintaTokenizer {
    guarded(error, ptr::null_mut(), || {
        if path.is_null() {
            set_error(error, "no tokenizer path given".into());
            return ptr::null_mut();
        }
        // The path's bytes as the file system has them: a directory name
        // that is not UTF-8 still names the file.
        #[cfg(unix)]
        let path = {
            use std::os::unix::ffi::OsStrExt;
            std::path::Path::new(std::ffi::OsStr::from_bytes(CStr::from_ptr(path).to_bytes()))
        };
        #[cfg(not(unix))]
        let path = match CStr::from_ptr(path).to_str() {
            Ok(p) => p,
            Err(e) => {
                set_error(error, format!("tokenizer path is not UTF-8: {e}"));
                return ptr::null_mut();
            }
        };
        // Every call encodes one text, so the library's thread pool has nothing
        // to share out; it would only move each encoding to a pool thread and
        // back. Encoding in the calling thread also keeps the work visible to
        // the thread sanitizer.
        tokenizers::parallelism::set_parallelism(false);
        match Tokenizer::from_file(path) {
            Ok(inner) => Box::into_raw(Box::new(OrvintaTokenizer { inner })),
            Err(e) => {
                set_error(error, e.to_string());
                ptr::null_mut()
            }
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_free(tokenizer: *mut OrvintaTokenizer) {
    guarded(ptr::null_mut(), (), || {
        if !tokenizer.is_null() {
            drop(Box::from_raw(tokenizer));
        }
    })
}

/// Enables padding with the given pad id and pad token; every other padding
/// setting keeps the library's default (right side, longest of the batch).
#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_enable_padding(
    tokenizer: *mut OrvintaTokenizer,
    pad_id: u32,
    pad_token: *const c_char,
    error: *mut *mut c_char,
) -> bool {
    guarded(error, false, || {
        if tokenizer.is_null() || pad_token.is_null() {
            set_error(error, "no tokenizer or pad token given".into());
            return false;
        }
        let pad_token = match CStr::from_ptr(pad_token).to_str() {
            Ok(t) => t.to_owned(),
            Err(e) => {
                set_error(error, format!("pad token is not UTF-8: {e}"));
                return false;
            }
        };
        let params = PaddingParams {
            pad_id,
            pad_token,
            ..PaddingParams::default()
        };
        (*tokenizer).inner.with_padding(Some(params));
        true
    })
}

/// Enables truncation to `max_length` tokens (special tokens included); the
/// other truncation settings keep the library's defaults.
#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_enable_truncation(
    tokenizer: *mut OrvintaTokenizer,
    max_length: usize,
    error: *mut *mut c_char,
) -> bool {
    guarded(error, false, || {
        if tokenizer.is_null() {
            set_error(error, "no tokenizer given".into());
            return false;
        }
        let params = TruncationParams {
            max_length,
            ..TruncationParams::default()
        };
        match (*tokenizer).inner.with_truncation(Some(params)) {
            Ok(_) => true,
            Err(e) => {
                set_error(error, e.to_string());
                false
            }
        }
    })
}

/// Encodes `length` bytes of UTF-8 text as one sequence, with the special
/// tokens of the tokenizer's post-processor. Safe to call from several
/// threads at once on one tokenizer: encoding only reads it.
#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_encode(
    tokenizer: *const OrvintaTokenizer,
    text: *const u8,
    length: usize,
    add_special_tokens: bool,
    encoding: *mut OrvintaEncoding,
    error: *mut *mut c_char,
) -> bool {
    orvinta_tok_encode_with_end(tokenizer, text, length, add_special_tokens, encoding, ptr::null_mut(), error)
}

/// `orvinta_tok_encode`, and when `content_end` is not null it receives how
/// far into the text the kept tokens reach: the end, in characters (code
/// points), of the last token that stands for some of the text; 0 when none
/// does. Truncation drops tokens from the end, so nothing after that point
/// reached the encoding.
#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_encode_with_end(
    tokenizer: *const OrvintaTokenizer,
    text: *const u8,
    length: usize,
    add_special_tokens: bool,
    encoding: *mut OrvintaEncoding,
    content_end: *mut usize,
    error: *mut *mut c_char,
) -> bool {
    guarded(error, false, || {
        if tokenizer.is_null() || encoding.is_null() || (text.is_null() && length > 0) {
            set_error(error, "no tokenizer, text or encoding given".into());
            return false;
        }
        let bytes: &[u8] = if length == 0 {
            &[]
        } else {
            std::slice::from_raw_parts(text, length)
        };
        let text = match std::str::from_utf8(bytes) {
            Ok(t) => t,
            Err(e) => {
                set_error(error, format!("text is not UTF-8: {e}"));
                return false;
            }
        };
        match (*tokenizer).inner.encode_char_offsets(text, add_special_tokens) {
            Ok(result) => {
                if !content_end.is_null() {
                    *content_end = result.get_offsets().iter().map(|&(_, end)| end).max().unwrap_or(0);
                }
                let ids = result.get_ids().to_vec();
                let mask = result.get_attention_mask().to_vec();
                let count = ids.len();
                debug_assert_eq!(count, mask.len());
                (*encoding).length = count;
                (*encoding).ids = into_raw_array(ids);
                (*encoding).attention_mask = into_raw_array(mask);
                true
            }
            Err(e) => {
                set_error(error, e.to_string());
                false
            }
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_encoding_free(encoding: *mut OrvintaEncoding) {
    guarded(ptr::null_mut(), (), || {
        if encoding.is_null() {
            return;
        }
        let e = &mut *encoding;
        free_raw_array(e.ids, e.length);
        free_raw_array(e.attention_mask, e.length);
        e.ids = ptr::null_mut();
        e.attention_mask = ptr::null_mut();
        e.length = 0;
    })
}

/// The length, in characters, of the longest token in the vocabulary (added
/// tokens included): no token stands for more characters of normalized text.
#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_longest_token_chars(tokenizer: *const OrvintaTokenizer) -> usize {
    guarded(ptr::null_mut(), 0, || {
        if tokenizer.is_null() {
            return 0;
        }
        (*tokenizer)
            .inner
            .get_vocab(true)
            .keys()
            .map(|token| token.chars().count())
            .max()
            .unwrap_or(0)
    })
}

#[no_mangle]
pub unsafe extern "C" fn orvinta_tok_string_free(text: *mut c_char) {
    guarded(ptr::null_mut(), (), || {
        if !text.is_null() {
            drop(CString::from_raw(text));
        }
    })
}
