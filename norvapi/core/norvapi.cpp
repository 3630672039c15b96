// The library's load-time instances and its exports.
