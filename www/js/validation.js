// Checks made before a request is sent, so the user hears what is wrong in words instead of the
// server's terse refusal. The limits are the server's: a user name holds at most 19 bytes. The
// password's length is checked here alone: the server receives only the password's digest, so it
// cannot count its characters (a script calling the API directly is not held to it).
import { utf8Length } from './dom.js';

export const kMaxUserNameBytes = 19;
export const kMinPasswordLength = 8;

export function userNameProblem(name) {
  if (!name) return 'Enter a user name.';
  if (utf8Length(name) > kMaxUserNameBytes) return `A user name has at most ${kMaxUserNameBytes} bytes.`;
  // Deleting takes a comma-separated list, so a name with a comma could never be deleted.
  if (name.includes(',')) return 'A user name cannot contain a comma.';
  if (name.trim() !== name) return 'A user name cannot begin or end with a blank.';
  if (/[\u0000-\u001f\u007f]/.test(name)) return 'A user name cannot contain control characters.';
  return '';
}

export function newPasswordProblem(password, confirmation) {
  if (!password) return 'Enter a password.';
  if ([...password].length < kMinPasswordLength) return `Use at least ${kMinPasswordLength} characters.`;
  if (password !== confirmation) return 'The two passwords do not match.';
  return '';
}
