// The translation unit that the native tests' precompiled header is made from.
