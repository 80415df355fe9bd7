// A signs out with most of A's photos queued, a camera card is copied into a new subfolder of A's
// folder, and nobody signs in for ORVANE_FAMILY_AWAY_SECONDS (100 s unless set); at A's return
// everything resumes (see family.mjs).
import { runFamily } from './family.mjs';

const seconds = Number(process.env.ORVANE_FAMILY_AWAY_SECONDS ?? 100);
await runFamily({ name: 'program-family-away', withB: false, awayMs: (Number.isFinite(seconds) && seconds >= 0 ? seconds : 100) * 1000 });
