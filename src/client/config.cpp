// Replaced by the client code.
