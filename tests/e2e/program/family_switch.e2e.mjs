// A signs out with most of A's photos queued and B signs in at once; a camera card is copied into
// a new subfolder of A's folder while B is signed in. A's work must end with A's sign-out and
// start afresh at A's return: nothing of A's in B's database or under B's token, and every photo
// of A's uploaded once A is back (see family.mjs).
import { runFamily } from './family.mjs';

await runFamily({ name: 'program-family-switch', withB: true });
