// Reads "HASH HEX" lines (the password in hex) and prints one verdict a line:
// 1 accepted, 0 rejected, or "! reason" when bcrypt threw. The native bcrypt
// module takes a Buffer, so every password reaches it byte for byte.
'use strict';
const bcrypt = require('bcrypt');
const fs = require('fs');

const out = [];
for (const line of fs.readFileSync(0, 'latin1').split('\n')) {
    if (line === '') {
        continue;
    }
    const [hash, hex] = line.split(' ');
    try {
        out.push(bcrypt.compareSync(Buffer.from(hex, 'hex'), hash) ? '1' : '0');
    } catch (e) {
        out.push('! ' + String(e.message).replace(/\n/g, ' '));
    }
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
