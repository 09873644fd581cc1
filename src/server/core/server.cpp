// Replaced by the server entry code.
