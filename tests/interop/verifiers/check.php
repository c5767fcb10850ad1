<?php
// Reads "HASH HEX" lines (the password in hex) and prints one verdict a line:
// 1 accepted, 0 rejected.
while (($line = fgets(STDIN)) !== false) {
    [$hash, $hex] = explode(' ', rtrim($line, "\n"), 2);
    echo password_verify(hex2bin($hex), $hash) ? "1\n" : "0\n";
}
