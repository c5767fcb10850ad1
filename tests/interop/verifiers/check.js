// Reads "HASH HEX" lines (the password in hex) and prints one verdict a line:
// 1 accepted, 0 rejected, "! reason" when bcryptjs refused the hash, or
// "- reason" for a password it cannot be given: it takes a string, which it
// encodes as UTF-8, so only bytes that are valid UTF-8 reach it unchanged.
'use strict';
const bcrypt = require('bcryptjs');
const fs = require('fs');

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const out = [];
for (const line of fs.readFileSync(0, 'latin1').split('\n')) {
    if (line === '') {
        continue;
    }
    const [hash, hex] = line.split(' ');
    let password;
    try {
        password = utf8.decode(Buffer.from(hex, 'hex'));
    } catch (e) {
        out.push('- not valid UTF-8');
        continue;
    }
    try {
        out.push(bcrypt.compareSync(password, hash) ? '1' : '0');
    } catch (e) {
        out.push('! ' + String(e.message).replace(/\n/g, ' '));
    }
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
