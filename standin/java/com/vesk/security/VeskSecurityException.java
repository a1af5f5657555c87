package com.vesk.security;

/** A call needs a ticket that the process does not have, or the peer refused the one it has. */
public class VeskSecurityException extends RuntimeException {
  private static final long serialVersionUID = 1;

  public VeskSecurityException(String message) {
    super(message);
  }
}
