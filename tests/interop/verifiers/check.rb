# Reads "HASH HEX" lines (the password in hex) and prints one verdict a line:
# 1 accepted, 0 rejected, or "! reason" when the library refused the hash.
require 'bcrypt'

$stdin.binmode
$stdin.each_line do |line|
  hash, hex = line.chomp.split(' ', 2)
  begin
    puts(BCrypt::Password.new(hash) == [hex].pack('H*') ? '1' : '0')
  rescue BCrypt::Errors::InvalidHash => e
    puts "! #{e.message}"
  end
end
