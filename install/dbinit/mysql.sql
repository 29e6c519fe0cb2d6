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
