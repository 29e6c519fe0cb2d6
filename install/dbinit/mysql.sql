set term ^ ;
create or replace view V_GRANTEE_MEMBERS (GRANTEE_PARENT, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, LOCKPER) as
select R.GRANTEE_PARENT, G.ID, G.NAME, G.DSDN, G.LABEL, G.ENABLED, G.TYP, G.DESCRIPTION, G.OCCUPATION, G.TITLE, G.LOCKPER
  from SYS$GRANTEE_RELATION R
  join SYS$GRANTEE G on G.ID = R.GRANTEE
 where R.GRANTEE <> R.GRANTEE_PARENT
^
create or replace view V_GRANTEE_MEMBER_OF (MEMBER_OF, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, LOCKPER) as
select R.GRANTEE, G.ID, G.NAME, G.DSDN, G.LABEL, G.ENABLED, G.TYP, G.DESCRIPTION, G.OCCUPATION, G.TITLE, G.LOCKPER
  from SYS$GRANTEE_RELATION R
  join SYS$GRANTEE G on G.ID = R.GRANTEE_PARENT
 where R.GRANTEE <> R.GRANTEE_PARENT
^
drop procedure if exists AUTHENTICATE_GRANTEE
^
create procedure AUTHENTICATE_GRANTEE (in NAME varchar(255), out PWD varchar(255))
begin
  set PWD = null;
  select G.PWD into PWD from SYS$GRANTEE G
   where lower(G.NAME) = lower(NAME) and G.ENABLED = 'T'
   limit 1;
end
^
create or replace view V_RIGHTS (ID, GRANTEE, ACL) as
select P.ID, P.GRANTEE, A.ACL
  from (select R.ID, G.ID as GRANTEE
          from SYS$GRANTEE G
         cross join SYS$GRANTEE_RIGHTS R
         where R.GRANTEE = G.ID
            or exists (select 1 from SYS$GRANTEE_RELATION M
                        where M.GRANTEE = G.ID and M.GRANTEE_PARENT = R.GRANTEE)
         group by R.ID, G.ID) P
  left join SYS$ACL A on A.ID = P.ID
^
create or replace procedure CHECKOUT (in ID char(32), in WVER char(32), in WVERC char(32), in WVERD datetime(3),
                                      out STATUS integer)
body: begin
  declare FOUND integer default 0;
  declare CUR_STATUS integer;
  declare CUR_VER char(32);
  declare CUR_WVER char(32);
  declare CUR_WVERC char(32);
  declare CUR_MAJOR integer;
  declare CUR_MINOR integer;
  declare continue handler for not found set FOUND = 0;
  set STATUS = -1;
  select 1, D.STATUS, D.VER, D.WVER, D.WVERC, D.MAJOR, D.MINOR
    into FOUND, CUR_STATUS, CUR_VER, CUR_WVER, CUR_WVERC, CUR_MAJOR, CUR_MINOR
    from SYS$DATA D where D.ID = ID;
  if FOUND = 0 then leave body; end if;
  set STATUS = 0;
  if CUR_STATUS = 1 then
    if upper(coalesce(CUR_WVERC, '')) <> upper(coalesce(WVERC, '')) then set STATUS = 2;
    elseif upper(coalesce(CUR_WVER, '')) <> upper(coalesce(WVER, '')) then set STATUS = 4;
    else set STATUS = 1;
    end if;
  elseif CUR_STATUS = 4 then set STATUS = 6;
  elseif CUR_STATUS = 8 then set STATUS = 5;
  end if;
  if STATUS <> 0 then leave body; end if;
  update SYS$DATA D set D.STATUS = 1, D.WVER = WVER, D.WVERC = WVERC, D.WVERD = WVERD
   where D.ID = ID and D.WVER is null and D.STATUS <=> CUR_STATUS;
  if row_count() = 0 then
    set STATUS = 2;
    leave body;
  end if;
  insert into SYS$DATA$V (ID, VER, VERC, VERCD, VERD, MAJOR, MINOR, CMNT)
  values (ID, WVER, WVERC, WVERD, null, CUR_MAJOR, coalesce(CUR_MINOR, 0) + 1, null);
  insert into SYS$DATA$F (ID, VER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT)
  select F.ID, WVER, F.LINKC, F.LINKD, F.NAME, F.BUILD, F.ARCHID, F.FSIZE, F.FHASH, F.SHASH, F.FLAG, F.SDAT, F.LWT
    from SYS$DATA$F F where F.VER = CUR_VER;
end
^
create or replace procedure CHECKIN (in ID char(32), in VER char(32), in VERC char(32), in VERD datetime(3),
                                     in MAJOR integer, in MINOR integer, in CMNT varchar(255), out STATUS integer)
body: begin
  declare FOUND integer default 0;
  declare CUR_STATUS integer;
  declare CUR_WVER char(32);
  declare CUR_WVERC char(32);
  declare continue handler for not found set FOUND = 0;
  set STATUS = -1;
  select 1, D.STATUS, D.WVER, D.WVERC into FOUND, CUR_STATUS, CUR_WVER, CUR_WVERC
    from SYS$DATA D where D.ID = ID;
  if FOUND = 0 then leave body; end if;
  set STATUS = 0;
  if CUR_STATUS = 0 then set STATUS = 1;
  elseif CUR_STATUS = 1 then
    if upper(coalesce(CUR_WVERC, '')) <> upper(coalesce(VERC, '')) then set STATUS = 2;
    elseif upper(coalesce(CUR_WVER, '')) <> upper(coalesce(VER, '')) then set STATUS = 4;
    end if;
  elseif CUR_STATUS = 4 then set STATUS = 6;
  elseif CUR_STATUS = 8 then set STATUS = 5;
  end if;
  if STATUS <> 0 then leave body; end if;
  update SYS$DATA D set D.STATUS = 0, D.VER = CUR_WVER, D.VERC = VERC, D.VERD = VERD, D.WVER = null,
                        D.WVERC = null, D.WVERD = null, D.MAJOR = MAJOR, D.MINOR = MINOR
   where D.ID = ID and D.WVER <=> CUR_WVER;
  if row_count() = 0 then
    set STATUS = 1;
    leave body;
  end if;
  update SYS$DATA$V V set V.MAJOR = MAJOR, V.MINOR = MINOR, V.VERD = VERD, V.CMNT = CMNT
   where V.VER = CUR_WVER;
end
^
create or replace procedure UNDOCHECKOUT (in ID char(32), in WVER char(32), out STATUS integer)
body: begin
  declare FOUND integer default 0;
  declare CUR_STATUS integer;
  declare CUR_WVER char(32);
  declare continue handler for not found set FOUND = 0;
  set STATUS = -1;
  select 1, D.STATUS, D.WVER into FOUND, CUR_STATUS, CUR_WVER from SYS$DATA D where D.ID = ID;
  if FOUND = 0 then leave body; end if;
  set STATUS = 0;
  if CUR_STATUS = 0 then set STATUS = 1;
  elseif CUR_STATUS = 1 then
    if upper(coalesce(CUR_WVER, '')) = upper(coalesce(ID, '')) then set STATUS = 7;
    elseif upper(coalesce(CUR_WVER, '')) <> upper(coalesce(WVER, '')) then set STATUS = 4;
    end if;
  elseif CUR_STATUS = 4 then set STATUS = 6;
  elseif CUR_STATUS = 8 then set STATUS = 5;
  end if;
  if STATUS <> 0 then leave body; end if;
  update SYS$DATA D set D.STATUS = 0, D.WVER = null, D.WVERC = null, D.WVERD = null
   where D.ID = ID and D.WVER <=> CUR_WVER;
  if row_count() = 0 then
    set STATUS = 1;
    leave body;
  end if;
  delete F from SYS$DATA$F F where F.VER = CUR_WVER;
  delete V from SYS$DATA$V V where V.VER = CUR_WVER;
end
^
